#pragma once
// An exclusive lock held between threads and processes alike while the object lives: flock on
// `path` (made with exactly `mode` when missing). A lock file of its own, because writers replace the
// files it guards (and with them any lock on their inode). held() is false with errno set when
// the file could not be opened. Not re-entrant: a second lock on the same file waits, also in
// the same thread. `waiting`, when given, is called once on the calling thread before a wait for
// another holder begins.

#include <sys/types.h>

#include <functional>
#include <string>

namespace winsys {

class exclusive_file_lock {
 public:
  exclusive_file_lock(const std::string& path, mode_t mode, const std::function<void()>& waiting = nullptr);
  ~exclusive_file_lock();
  exclusive_file_lock(const exclusive_file_lock&) = delete;
  exclusive_file_lock& operator=(const exclusive_file_lock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace winsys
