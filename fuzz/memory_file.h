#pragma once
// A file in memory for targets whose parser opens a path: the input is written into one memfd
// per process, reached as "/proc/self/fd/<n>". One fuzzing thread uses it.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

// The path of the memory file, now holding exactly the input.
inline std::string memory_file_with(const std::uint8_t* data, std::size_t size) {
  static const int fd = [] {
    const int made = ::memfd_create("input", MFD_CLOEXEC);
    if (made < 0) std::abort();
    return made;
  }();
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  return "/proc/self/fd/" + std::to_string(fd);
}
