#include "vexo/settings/file_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "vexo/util/platform/files.h"
#include "winsys/file_modes.h"

namespace vexo {

namespace {

std::runtime_error failure(const char* what, const boost::filesystem::path& file, int error) {
  return std::runtime_error(std::string(what) + " " + file.string() + ": " + std::strerror(error));
}

// A write the medium refuses for want of rights says so in the words the store looks for.
std::runtime_error write_failure(const boost::filesystem::path& file, int error) {
  const std::runtime_error plain = failure("cannot write", file, error);
  const bool refused = error == EACCES || error == EPERM || error == EROFS;
  return refused ? std::runtime_error(std::string(plain.what()) + " (attempt to write a readonly database)") : plain;
}

}  // namespace

file_storage::file_storage(boost::filesystem::path file) : file_(std::move(file)) {}

std::string file_storage::description() const { return file_.string(); }

std::string file_storage::read() {
  const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    throw failure("cannot open", file_, errno);
  }
  std::string text;
  char buffer[8192];
  ssize_t count;
  while ((count = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(count));
  const int error = errno;
  ::close(fd);
  if (count < 0) throw failure("cannot read", file_, error);
  return text;
}

void file_storage::write(const std::string& text) {
  // The user's data folder may not be made yet on a fresh machine. The settings name the update
  // host and the depot keys: their folder is the owner's alone, whatever the umask.
  if (file_.has_parent_path() && !winsys::make_folders(file_.parent_path().string(), 0700)) {
    throw write_failure(file_, errno);
  }
  std::string temporary = file_.string() + ".XXXXXX";
  const int fd = ::mkstemp(&temporary[0]);
  if (fd < 0) throw write_failure(file_, errno);
  std::size_t done = 0;
  int error = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  while (done < text.size() && error == 0) {
    const ssize_t count = ::write(fd, text.data() + done, text.size() - done);
    if (count < 0) {
      if (errno != EINTR) error = errno;
    } else {
      done += static_cast<std::size_t>(count);
    }
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), file_.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    throw write_failure(file_, error);
  }
}

std::string file_storage::set_aside() {
  boost::system::error_code ignored;
  return util::platform::keep_aside(file_, ignored).string();
}

}  // namespace vexo
