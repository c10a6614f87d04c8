#pragma once
// File steps that the stand-ins share for their state under the machine root: folders made
// with their parents, files made once by whichever process comes first, and files replaced
// whole. Private to the library; no state, any thread. Every function returns false with errno
// set on failure.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace winsys {

// An exclusive lock held between threads and processes alike while the object lives: flock on
// `path` (made with `mode` when missing). A lock file of its own, because writers replace the
// files it guards (and with them any lock on their inode). held() is false with errno set when
// the file could not be opened.
class exclusive_file_lock {
 public:
  exclusive_file_lock(const std::string& path, mode_t mode);
  ~exclusive_file_lock();
  exclusive_file_lock(const exclusive_file_lock&) = delete;
  exclusive_file_lock& operator=(const exclusive_file_lock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Makes the folder and any missing parents, each with `mode` (before the umask).
bool make_folders(const std::string& path, mode_t mode);

// Reads the whole file into `bytes`.
bool read_file(const std::string& path, std::string& bytes);

// Makes the file with exactly `bytes` and `mode` unless it exists: the bytes are written and
// synced under a temporary name and linked into place, so a reader sees nothing or all of
// them, and of racing makers the first one wins. True also when the file existed already.
bool create_file_once(const std::string& path, std::string_view bytes, mode_t mode);

// Replaces the file with `bytes` and `mode`: written and synced under a temporary name in the
// same folder, then renamed over it, so a reader sees the old or the new content whole.
bool replace_file(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace winsys
