#include "vexo/pipeline/download_bounds.h"

#include <algorithm>
#include <limits>

#include "vexo/settings/settings.h"

namespace vexo::pipeline {

namespace {

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t margin = 64 << 10;
constexpr std::int64_t tag_size = 16;

std::int64_t saturated_sum(std::int64_t a, std::int64_t b) { return a > int64_max - b ? int64_max : a + b; }

// The setting's value when it lies from least to most, else the default.
std::int64_t setting(const char* key, std::int64_t least, std::int64_t most, std::int64_t default_value) {
  settings* store = settings::current();
  const std::int64_t value = store != nullptr ? store->get_int(key, default_value) : default_value;
  return value >= least && value <= most ? value : default_value;
}

}  // namespace

std::int64_t depot_size_bound(depot_form form, std::uint64_t size, bool encrypted) {
  const std::int64_t declared =
      size > static_cast<std::uint64_t>(int64_max) ? int64_max : static_cast<std::int64_t>(size);
  std::int64_t bound = declared;
  if (form == depot_form::xz) bound = saturated_sum(saturated_sum(declared, declared / 64), margin);
  if (form == depot_form::delta) bound = saturated_sum(saturated_sum(declared, declared), margin);
  return encrypted ? saturated_sum(bound, tag_size) : bound;
}

download_bounds download_bounds::from_settings() {
  download_bounds defaults;
  download_bounds bounds;
  bounds.floor_rate = setting("downloadFloorRate", 1, int64_max, defaults.floor_rate);
  bounds.allowance_s = setting("downloadTimeAllowance", 1, int64_max, defaults.allowance_s);
  bounds.depot_retries = static_cast<std::int32_t>(
      setting("depotDownloadRetries", 0, std::numeric_limits<std::int32_t>::max(), defaults.depot_retries));
  bounds.reserve_bytes = setting("downloadDiskReserve", 0, int64_max, defaults.reserve_bytes);
  return bounds;
}

downloader::transfer_limits download_bounds::limits_for(std::int64_t bytes) const {
  downloader::transfer_limits limits;
  limits.max_bytes = bytes;
  const std::int64_t rate = floor_rate > 0 ? floor_rate : 1;
  // Whole seconds, a part of a second rounded up.
  const std::int64_t seconds = std::min(
      time_ceiling_s, saturated_sum(allowance_s > 0 ? allowance_s : 0, bytes / rate + (bytes % rate != 0 ? 1 : 0)));
  limits.max_duration_ms = seconds * 1000;
  return limits;
}

downloader::transfer_limits download_bounds::depot_limits(depot_form form, std::uint64_t size, bool encrypted) const {
  downloader::transfer_limits limits = limits_for(depot_size_bound(form, size, encrypted));
  limits.reserve_bytes = reserve_bytes;
  // Each step after the download (decryption, decompression, patching, unpacking) writes at most
  // the declared size while the file before it is still there.
  limits.room_after_bytes = depot_size_bound(depot_form::plain, size, false);
  // A delta is mostly far smaller than its bound: the disk must hold what it really is.
  limits.room_from_length = form == depot_form::delta;
  return limits;
}

}  // namespace vexo::pipeline
