/*
 * Ties the four callbacks of patch_files to POSIX descriptors, which are held by number and not
 * closed here. The delta is read and the target written at the descriptors' own positions; source
 * and target blocks are read with pread, which leaves those positions alone.
 */
#include "vcdiff/descriptor_files.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vcdiff {
namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Reads until `size` bytes or the end of the file.
std::size_t read_at(int descriptor, std::uint64_t offset, std::uint8_t* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(descriptor, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("pread");
    // The file ended early, so the caller gets a short count and no error.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

}  // namespace

patch_files descriptor_files(int delta, int source, int target) {
  patch_files files;
  files.read_delta = [delta](std::uint8_t* buffer, std::size_t size) {
    for (;;) {
      const ssize_t got = ::read(delta, buffer, size);
      // May be less than asked for; 0 is the end of the delta.
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) fail("read");
    }
  };
  files.read_source = [source](std::uint64_t offset, std::uint8_t* buffer, std::size_t size) {
    return read_at(source, offset, buffer, size);
  };
  files.write_target = [target](const std::uint8_t* data, std::size_t size) {
    while (size != 0) {
      const ssize_t put = ::write(target, data, size);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) fail("write");
      // write may accept only part, so the rest goes into the next round.
      data += put;
      size -= static_cast<std::size_t>(put);
    }
  };
  files.read_target = [target](std::uint64_t offset, std::uint8_t* buffer, std::size_t size) {
    return read_at(target, offset, buffer, size);
  };
  return files;
}

}  // namespace vcdiff
