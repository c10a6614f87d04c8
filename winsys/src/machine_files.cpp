#include "machine_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace winsys {
namespace {

// Closes a descriptor when it goes, keeping errno as it was.
class scoped_fd {
 public:
  explicit scoped_fd(int fd) : fd_(fd) {}
  ~scoped_fd() {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
  }
  scoped_fd(const scoped_fd&) = delete;
  scoped_fd& operator=(const scoped_fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// A new temporary file beside `path` holding `bytes` with `mode`, synced to disk. Its name is
// left in `temporary`; on failure nothing is left behind.
bool write_temporary(const std::string& path, std::string_view bytes, mode_t mode,
                     std::string& temporary) {
  temporary = path + ".XXXXXX";
  scoped_fd fd(::mkostemp(&temporary[0], O_CLOEXEC));
  if (fd.get() < 0) return false;
  if (::fchmod(fd.get(), mode) == 0 && write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0) {
    return true;
  }
  const int saved = errno;
  ::unlink(temporary.c_str());
  errno = saved;
  return false;
}

// Syncs the folder that holds `path`, so a name just linked or renamed into it survives a crash.
bool sync_folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  scoped_fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

}  // namespace

exclusive_file_lock::exclusive_file_lock(const std::string& path, mode_t mode, const std::function<void()>& waiting)
    : fd_(open_creating(path, O_RDWR | O_CLOEXEC, mode)) {
  // A first try that does not wait, so the caller hears of a wait before it begins.
  int operation = LOCK_EX | LOCK_NB;
  while (fd_ >= 0 && ::flock(fd_, operation) != 0) {
    if (errno == EWOULDBLOCK && operation != LOCK_EX) {
      operation = LOCK_EX;
      if (waiting) waiting();
    } else if (errno != EINTR) {
      const int saved = errno;
      ::close(fd_);
      fd_ = -1;
      errno = saved;
    }
  }
}

exclusive_file_lock::~exclusive_file_lock() {
  if (fd_ >= 0) ::close(fd_);
}

bool read_file(const std::string& path, std::string& bytes) {
  scoped_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.get() >= 0 && read_all(fd.get(), bytes);
}

bool read_all(int fd, std::string& bytes) {
  bytes.clear();
  char chunk[8192];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
}

bool create_file_once(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string temporary;
  if (!write_temporary(path, bytes, mode, temporary)) return false;
  const bool linked = ::link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST;
  const int saved = errno;
  ::unlink(temporary.c_str());
  errno = saved;
  return linked && sync_folder(path);
}

bool replace_file(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string temporary;
  if (!write_temporary(path, bytes, mode, temporary)) return false;
  if (::rename(temporary.c_str(), path.c_str()) == 0) return sync_folder(path);
  const int saved = errno;
  ::unlink(temporary.c_str());
  errno = saved;
  return false;
}

}  // namespace winsys
