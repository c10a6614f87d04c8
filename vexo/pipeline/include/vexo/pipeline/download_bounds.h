#pragma once
// What the pipeline allows its downloads, so that no update host can fill the disk or the memory
// or hold an update for ever. Each file has a size bound: a fixed cap for the descriptions and
// signature files, read into memory, and for a depot the most its form can take for the size the
// details declare. A depot is fetched only when its bound (a delta: the length the host declares,
// or its bytes as they come) and its declared size (the decoded copy beside it) fit in the free
// space of its folder beside reserve_bytes (of which the downloader keeps at most a sixteenth of
// the volume), and its transfer stops when they no longer do: write_failed, refused for space, so
// that the form falls over to the next simpler one. Each download's whole run (every attempt and
// retry wait) has a time bound of allowance_s plus its size bound at floor_rate, at most
// time_ceiling_s, and a depot download is retried at most depot_retries times. Past any of them
// the download fails with its status (too_large, too_slow, retries_exhausted) and the check after
// starts over. Plain values; any thread.

#include <cstdint>

#include "vexo/downloader/download_job.h"

namespace vexo::pipeline {

// "update.json" and "details.json".
constexpr std::int64_t description_size_cap = 4 << 20;
// "<depot url>.sig".
constexpr std::int64_t signature_size_cap = 1 << 20;
// No download's run lasts longer, whatever size is declared: a day.
constexpr std::int64_t time_ceiling_s = 24 * 60 * 60;

enum class depot_form { plain, xz, delta };

// The most bytes a depot of the declared size can take in the form: plain, the size itself; xz,
// the size plus 1/64 of it plus 64 KiB (LZMA2 keeps data it cannot shrink in chunks of 64 KiB
// with 3 bytes of header, and the stream's block headers, checks and index add at most about 60
// bytes a block: room for any xz file whose blocks hold 4 KiB or more); a VCDIFF delta, twice
// the size plus 64 KiB (an encoder copies only where that is cheaper than adding the bytes, so a
// delta barely outgrows its target; the margin is for windows, instructions and addresses). An
// encrypted depot carries its 16-byte tag on top. Saturates at the largest int64.
std::int64_t depot_size_bound(depot_form form, std::uint64_t size, bool encrypted);

struct download_bounds {
  std::int64_t floor_rate = 4096;  // bytes per second
  std::int64_t allowance_s = 900;  // seconds every download gets besides
  std::int32_t depot_retries = 10;
  // Free space a depot download leaves on its volume, at most a sixteenth of the volume's size.
  std::int64_t reserve_bytes = 64 << 20;

  // From the service's settings "downloadFloorRate", "downloadTimeAllowance" (seconds),
  // "depotDownloadRetries" and "downloadDiskReserve" (bytes); a missing value, or one below 1
  // (below 0 for the retries and the reserve), takes the default above.
  static download_bounds from_settings();

  // The limits of a download of at most bytes.
  downloader::transfer_limits limits_for(std::int64_t bytes) const;
  // The limits of a depot download in the form, for the size the details declare; a delta's room
  // is counted from its real length.
  downloader::transfer_limits depot_limits(depot_form form, std::uint64_t size, bool encrypted) const;
};

}  // namespace vexo::pipeline
