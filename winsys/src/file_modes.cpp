#include "winsys/file_modes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace winsys {

namespace {

// Gives the folder just made below `parent` its whole bits, which mkdir took the umask off. It
// is opened without following a link, and changed only while it is a folder of this process's
// user: whoever may write the parent cannot have another file changed in its place.
bool set_made_folder_mode(int parent, const std::string& name, mode_t mode) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool set = ::fstat(fd, &info) == 0;
  if (set && info.st_uid != ::geteuid()) {
    errno = EPERM;
    set = false;
  }
  set = set && ::fchmod(fd, mode) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return set;
}

}  // namespace

bool make_folder_at(int parent, const std::string& name, mode_t mode) {
  if (::mkdirat(parent, name.c_str(), mode) != 0) return false;
  if (set_made_folder_mode(parent, name, mode)) return true;
  const int saved = errno;
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  errno = saved;
  return false;
}

bool make_folder(const std::string& path, mode_t mode) { return make_folder_at(AT_FDCWD, path, mode); }

bool make_folders(const std::string& path, mode_t mode) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const bool last = slash == std::string::npos || path.find_first_not_of('/', slash) == std::string::npos;
    const std::string folder = path.substr(0, slash);
    if (!make_folder(folder, last ? mode : 0755) && errno != EEXIST) return false;
    if (last) break;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  if (S_ISDIR(info.st_mode)) return true;
  errno = ENOTDIR;
  return false;
}

int open_creating(const std::string& path, int flags, mode_t mode) {
  // The file is made or opened apart, to know which happened. A file removed between the two
  // opens is made again; a link to nowhere is never followed to make its target.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      if (::fchmod(fd, mode) == 0) return fd;
      const int saved = errno;
      ::close(fd);
      ::unlink(path.c_str());
      errno = saved;
      return -1;
    }
    if (errno != EEXIST || (flags & O_EXCL) != 0) return -1;
    fd = ::open(path.c_str(), flags & ~O_CREAT);
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  return -1;
}

}  // namespace winsys
