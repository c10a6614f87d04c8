// Fuzz target: any bytes as a downloaded .xz depot, decompressed to a file with the output
// bounded at 4 MiB (a depot's declared size). Every input must end in output or an xz_exception,
// never a crash, a leak or a hang.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vexo/pipeline/xz_decompress.h"

namespace {

int memory_file(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int input = memory_file("xz_input");
  static const int output = memory_file("xz_output");
  if (::ftruncate(input, 0) != 0 || ::pwrite(input, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  try {
    vexo::pipeline::xz_decompress("/proc/self/fd/" + std::to_string(input), "/proc/self/fd/" + std::to_string(output),
                                  [](std::uint64_t) {}, 4 << 20);
  } catch (const vexo::pipeline::xz_exception&) {
  }
  return 0;
}
