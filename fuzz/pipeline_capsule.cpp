// Fuzz target: any bytes as a depot capsule file, read as the unpacker reads it (magic, header,
// the entry list, then each entry's size and content in pieces of at most 8 MiB). Every input
// must end in entries or in one of the reader's failures, never in a crash or a huge allocation.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "memory_file.h"
#include "vexo/pipeline/tarnel_capsule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexo::pipeline::tarnel_capsule capsule(memory_file_with(data, size));
  try {
    capsule.open();
    capsule.read_magic();
    capsule.read_header();
    for (const auto& file : capsule.files()) {
      std::uint32_t left = capsule.read_size();
      if (!file.link.empty()) continue;
      while (left > 0) {
        const std::size_t piece = std::min<std::uint32_t>(left, 0x800000);
        capsule.read_at_least(piece);
        left -= static_cast<std::uint32_t>(piece);
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
