// Fuzz target: any bytes as a VCDIFF delta against a fixed 64 KiB source. The first byte picks
// the chunk and block sizes, so that every step is also reached after running out of input or
// waiting for a block. Output is capped at 4 MiB and windows at 1 MiB; the decoder must end
// each input with a result or an error, never a crash, a leak or a hang.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "vcdiff/patch.h"

namespace {

const std::string& source() {
  static const std::string bytes = [] {
    std::string text(64 << 10, '\0');
    std::uint32_t state = 12345;
    for (char& c : text) {
      state = state * 1103515245u + 12345u;
      c = static_cast<char>(state >> 24);
    }
    return text;
  }();
  return bytes;
}

std::size_t read_at(const std::string& file, std::uint64_t offset, std::uint8_t* buffer, std::size_t size) {
  if (offset >= file.size()) return 0;
  const std::size_t count = std::min<std::size_t>(size, file.size() - static_cast<std::size_t>(offset));
  std::memcpy(buffer, file.data() + offset, count);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t knobs = data[0];
  const std::uint8_t* delta = data + 1;
  const std::size_t delta_size = size - 1;

  vcdiff::options limits;
  limits.block_size = 1 + (knobs & 0x0F) * 1021;
  limits.max_window_size = 1u << 20;
  limits.max_target_size = 4u << 20;
  const std::size_t chunk = 1 + (knobs >> 4) * 67;

  std::size_t delta_at = 0;
  std::string target;
  vcdiff::patch_files files;
  files.read_delta = [&](std::uint8_t* buffer, std::size_t want) {
    const std::size_t count = std::min(want, delta_size - delta_at);
    std::memcpy(buffer, delta + delta_at, count);
    delta_at += count;
    return count;
  };
  files.read_source = [](std::uint64_t offset, std::uint8_t* buffer, std::size_t want) {
    return read_at(source(), offset, buffer, want);
  };
  files.write_target = [&](const std::uint8_t* bytes, std::size_t count) {
    target.append(reinterpret_cast<const char*>(bytes), count);
  };
  files.read_target = [&](std::uint64_t offset, std::uint8_t* buffer, std::size_t want) {
    return read_at(target, offset, buffer, want);
  };
  try {
    vcdiff::patch(files, limits, chunk);
  } catch (const vcdiff::error&) {
  }
  return 0;
}
