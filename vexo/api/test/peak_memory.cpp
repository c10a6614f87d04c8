#include "peak_memory.h"

#include <malloc.h>

#include <fstream>
#include <string>

// The sanitizers' runtimes, when one is linked in (the build undefines their macros for the
// protocol library's headers).
extern "C" void __asan_init() __attribute__((weak));
extern "C" void __tsan_init() __attribute__((weak));

namespace vexo::api::test {

namespace {

// A line "<name>:   <n> kB" of /proc/self/status, in bytes.
std::size_t status_bytes(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) return std::stoul(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

}  // namespace

bool memory_measured() { return __asan_init == nullptr && __tsan_init == nullptr; }

std::size_t resident_peak_growth(const std::function<void()>& work) {
  // What the allocator kept of work before is given back first: work must not be measured in
  // memory that an earlier piece of work left resident.
  malloc_trim(0);
  // "5" resets the peak to the resident size now.
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::size_t before = status_bytes("VmRSS");
  work();
  const std::size_t peak = status_bytes("VmHWM");
  return peak > before ? peak - before : 0;
}

}  // namespace vexo::api::test
