// Fuzz target: the xdelta patcher over streams, as the depot job drives it. The first two bytes
// give the length of the source (up to 64 KiB) taken from the input after them; the rest is the
// delta. Output is bounded at 4 MiB (a depot's declared size). Every input must end in output or
// an xdelta_exception, never a crash, a leak or a hang.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "vexo/pipeline/xdelta_patcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t source_size = std::min<std::size_t>(size - 2, static_cast<std::size_t>(data[0]) << 8 | data[1]);
  const char* bytes = reinterpret_cast<const char*>(data) + 2;
  std::istringstream source(std::string(bytes, source_size));
  std::istringstream delta(std::string(bytes + source_size, size - 2 - source_size));
  std::ostringstream output;
  try {
    vexo::pipeline::xdelta_patcher().patch(source, delta, output, nullptr, 4 << 20);
  } catch (const vexo::pipeline::xdelta_exception&) {
  }
  return 0;
}
