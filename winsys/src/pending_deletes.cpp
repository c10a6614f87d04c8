#include "winsys/pending_deletes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "winsys/machine_root.h"

namespace winsys {

namespace {

std::string list_file() { return machine_root() + "/winsys/pending_deletes"; }

}  // namespace

bool delete_file_at_restart(const std::string& path) {
  if (path.empty() || path.find_first_of("\r\n") != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  const std::string folder = machine_root() + "/winsys";
  if (mkdir(machine_root().c_str(), 0755) != 0 && errno != EEXIST) return false;
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
  const int fd = open(list_file().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // One write per request: appends of whole lines do not interleave.
  const std::string line = path + "\n";
  const ssize_t written = write(fd, line.data(), line.size());
  const int err = errno;
  close(fd);
  if (written != static_cast<ssize_t>(line.size())) {
    errno = written < 0 ? err : EIO;
    return false;
  }
  return true;
}

std::vector<std::string> pending_deletes() {
  std::vector<std::string> paths;
  std::ifstream in(list_file());
  for (std::string line; std::getline(in, line);) paths.push_back(line);
  return paths;
}

}  // namespace winsys
