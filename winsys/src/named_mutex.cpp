#include "winsys/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "machine_files.h"
#include "winsys/errors.h"
#include "winsys/machine_root.h"

namespace winsys {
namespace {

constexpr mode_t folder_mode = 0755;
constexpr mode_t lock_mode = 0600;

std::string folder() { return machine_root() + "/named_mutexes"; }

// Closes the descriptor and gives the code of the errno value that made the caller stop.
std::uint32_t fail_closing(int fd) {
  const int error = errno;
  ::close(fd);
  return error_from_errno(error);
}

// The folder of the lock files, opened without following a link; made 0755 whatever the umask.
// -1 with errno set when it cannot be made or is not a folder of its own.
int open_folder() {
  const std::string path = folder();
  if (!make_folders(machine_root(), folder_mode)) return -1;
  if (::mkdir(path.c_str(), folder_mode) == 0) {
    // Before it is opened: a umask that took the owner's rights would keep the owner out.
    if (::chmod(path.c_str(), folder_mode) != 0) return -1;
  } else if (errno != EEXIST) {
    return -1;
  }
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

std::string named_mutex_file(std::string_view name) { return folder() + "/" + std::string(name); }

std::uint32_t create_named_mutex(std::string_view name) {
  // Names become file names: no separators, nothing special.
  if (name.empty() || name.size() > 255 || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return ERROR_INVALID_NAME;
  }
  const int folder_fd = open_folder();
  if (folder_fd < 0) return last_error();
  const int fd = ::openat(folder_fd, std::string(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, lock_mode);
  if (fd < 0) return fail_closing(folder_fd);
  ::close(folder_fd);
  struct stat status {};
  // Another user's file stays as it is; the process's own gets its mode whatever the umask.
  if (::fstat(fd, &status) != 0 || (status.st_uid == ::geteuid() && ::fchmod(fd, lock_mode) != 0)) {
    return fail_closing(fd);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      ::close(fd);
      return ERROR_ALREADY_EXISTS;
    }
    return fail_closing(fd);
  }
  // Held until the process ends: the descriptor stays open on purpose.
  return ERROR_SUCCESS;
}

}  // namespace winsys
