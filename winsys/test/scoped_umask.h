#pragma once
// The process's umask for one scope, as a service started under it would have it, and the
// permission bits of what a test made. One thread.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace winsys_test {

class scoped_umask {
 public:
  explicit scoped_umask(mode_t mask) : previous_(::umask(mask)) {}
  ~scoped_umask() { ::umask(previous_); }
  scoped_umask(const scoped_umask&) = delete;
  scoped_umask& operator=(const scoped_umask&) = delete;

 private:
  const mode_t previous_;
};

// The permission bits of path itself (a link's own, not its target's).
inline mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

}  // namespace winsys_test
