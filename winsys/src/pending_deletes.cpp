/*
 * Appends paths to a list file, one per line, and reads them back in the order they were added.
 */
#include "winsys/pending_deletes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "machine_files.h"
#include "winsys/machine_root.h"

namespace winsys {

namespace {

std::string list_file() { return machine_root() + "/winsys/pending_deletes"; }

}  // namespace

// A line break within a path would read back as two paths, so it is refused with EINVAL.
bool delete_file_at_restart(const std::string& path) {
  if (path.empty() || path.find_first_of("\r\n") != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  if (!make_folders(machine_root() + "/winsys", 0755)) return false;
  const int fd = open_creating(list_file(), O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // One write per request: appends of whole lines do not interleave.
  const std::string line = path + "\n";
  const ssize_t written = write(fd, line.data(), line.size());
  const int err = errno;
  close(fd);
  // A short write sets no errno, hence EIO; a real error was saved before close() could overwrite
  // it.
  if (written != static_cast<ssize_t>(line.size())) {
    errno = written < 0 ? err : EIO;
    return false;
  }
  return true;
}

std::vector<std::string> pending_deletes() {
  std::vector<std::string> paths;
  std::string text;
  if (!read_file(list_file(), text)) return paths;
  // Text after the last newline is not returned, so a partly written last line is left out.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    paths.push_back(text.substr(start, end - start));
  return paths;
}

}  // namespace winsys
