#pragma once
// Applies a whole VCDIFF delta with a decoder: reads the delta in chunks, fetches the blocks of
// the source (and of the target written so far) that the delta copies, and writes the target
// window by window. The files are reached only through the functions given, which run on the
// calling thread; nothing is kept after the call.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "vcdiff/decoder.h"

namespace vcdiff {

// A failed patch: the decoder's result and message.
class error : public std::runtime_error {
 public:
  error(result code, const std::string& message) : std::runtime_error(message), code_(code) {}
  result code() const { return code_; }

 private:
  result code_;
};

struct patch_files {
  // Fills up to `size` bytes with the next part of the delta; 0 only at its end.
  std::function<std::size_t(std::uint8_t* buffer, std::size_t size)> read_delta;
  // Fills up to `size` bytes from `offset` of the source; fewer only where the source ends.
  std::function<std::size_t(std::uint64_t offset, std::uint8_t* buffer, std::size_t size)> read_source;
  // Appends the next bytes of the target.
  std::function<void(const std::uint8_t* data, std::size_t size)> write_target;
  // Optional: reads back the target written so far, as read_source reads the source. Without
  // it, a window that copies from earlier target fails as unsupported.
  std::function<std::size_t(std::uint64_t offset, std::uint8_t* buffer, std::size_t size)> read_target;
  // Optional: called many times, with the bytes of delta read so far, after each chunk.
  std::function<void(std::uint64_t delta_read)> on_progress;
};

// Applies the delta; returns the size of the target. Throws vcdiff::error when the delta is
// corrupt, truncated, exceeds the limits or does not fit the source; the functions' own
// exceptions pass through. Reads the delta in chunks of chunk_size bytes (at least 1).
std::uint64_t patch(const patch_files& files, const options& limits = options(),
                    std::size_t chunk_size = 16384);

}  // namespace vcdiff
