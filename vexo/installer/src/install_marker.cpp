/*
 * Marks an install as started with a locked file beside the installation file. begin() creates or
 * reuses that file and holds an flock on it until the object is destroyed. finish() deletes the
 * file and has to be called before that. A file left behind with no lock on it belongs to an
 * install that stopped midway, and take_unfinished() claims it.
 */
#include "vexo/installer/install_marker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/filesystem/operations.hpp>

#include "log.h"
#include "vexo/configuration/paths.h"
#include "vexo/util/platform/files.h"

namespace vexo::installer {

namespace fs = boost::filesystem;

namespace {

int lock(int fd, int operation) {
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

// Whether the open file is still the one at the path: an install that finished meanwhile
// removed the mark that was locked.
bool is_at(int fd, const fs::path& path) {
  struct stat opened {};
  struct stat there {};
  return ::fstat(fd, &opened) == 0 && opened.st_nlink > 0 && ::lstat(path.c_str(), &there) == 0 &&
         opened.st_dev == there.st_dev && opened.st_ino == there.st_ino;
}

// Syncs the file and its folder's entry, so the mark outlives a crash of the machine too.
void sync(int fd, const fs::path& path) {
  ::fsync(fd);
  const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  ::fsync(folder);
  ::close(folder);
}

}  // namespace

fs::path install_marker::path() {
  fs::path marker = configuration::paths::installation_file();
  marker += ".installing";
  return marker;
}

std::unique_ptr<install_marker> install_marker::begin() {
  const fs::path marker = path();
  util::platform::make_directories(marker.parent_path());
  for (;;) {
    // Without O_EXCL a mark left by an interrupted install is opened and taken over; O_NOFOLLOW
    // makes a link at the path an error.
    const int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || lock(fd, LOCK_EX) != 0) {
      VEXO_INSTALLER_LOG_ERROR("Cannot mark the start of the install in '%s': %s\n", marker.string().c_str(),
                               std::strerror(errno));
      if (fd >= 0) ::close(fd);
      return nullptr;
    }
    if (is_at(fd, marker)) {
      sync(fd, marker);
      return std::unique_ptr<install_marker>(new install_marker(fd));
    }
    ::close(fd);
  }
}

std::unique_ptr<install_marker> install_marker::take_unfinished() {
  const fs::path marker = path();
  const int fd = ::open(marker.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // LOCK_NB keeps this from waiting: a mark locked by a running install gives null, just as a
  // missing one does.
  if (lock(fd, LOCK_EX | LOCK_NB) != 0 || !is_at(fd, marker)) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<install_marker>(new install_marker(fd));
}

install_marker::~install_marker() { ::close(fd_); }

void install_marker::finish() {
  // The lock stays held until the destructor, so a begin() waiting for it then finds a link count
  // of 0 in is_at and starts over with a new file.
  if (::unlink(path().c_str()) != 0 && errno != ENOENT) {
    VEXO_INSTALLER_LOG_ERROR("Cannot remove the mark of the finished install '%s': %s\n", path().string().c_str(),
                             std::strerror(errno));
  }
}

}  // namespace vexo::installer
