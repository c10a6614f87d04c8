#include "winsys/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "machine_files.h"
#include "winsys/errors.h"
#include "winsys/machine_root.h"

namespace winsys {

std::uint32_t create_named_mutex(std::string_view name) {
  // Names become file names: no separators, nothing special.
  if (name.empty() || name.size() > 255 || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return ERROR_INVALID_NAME;
  }
  const std::string folder = machine_root() + "/named_mutexes";
  if (!make_folders(folder, 0755)) return last_error();
  const std::string path = folder + "/" + std::string(name);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return last_error();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? static_cast<std::uint32_t>(ERROR_ALREADY_EXISTS)
                                : error_from_errno(error);
  }
  // Held until the process ends: the descriptor stays open on purpose.
  return ERROR_SUCCESS;
}

}  // namespace winsys
