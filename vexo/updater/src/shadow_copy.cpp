/*
 * Copies the running program into a fresh temporary folder and starts that copy with the given
 * arguments. shadow_launch finds its own path, makes the folder, copies the file, compares
 * digests, brings the companion files along and then spawns; a failure in a step other than the
 * companions is logged and returned as false.
 */
#include "vexo/updater/shadow_copy.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <boost/filesystem/path.hpp>

#include "ostrel/util/ChildProcess.h"
#include "ostrel/util/LoggerMgr.h"
#include "vexo/installer/processes.h"
#include "vexo/util/digest.h"
#include "vexo/util/platform/folders.h"
#include "winsys/errors.h"
#include "winsys/module_file_name.h"

namespace vexo::updater {
namespace {

constexpr char channel[] = "service_windows";

void log_copy_failure(const std::string& reason) {
  OSTREL_UTIL_LOG_ERROR(channel, "Failed to copy ourself to temp. Error: %s\n", reason.c_str());
}

class file_descriptor {
 public:
  explicit file_descriptor(int fd) : fd_(fd) {}
  ~file_descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now; false when closing failed (the data may not have reached the file).
  bool close_now() {
    const int fd = fd_;
    // Cleared before closing, so the destructor does not close the same number again, even when
    // this close fails.
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

// Copies source to a new file target (owner-only, executable); errno is set on failure.
bool copy_new_file(const std::string& source, const std::string& target) {
  file_descriptor in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return false;
  // O_EXCL with O_NOFOLLOW makes the open fail on an existing target, a symbolic link included,
  // instead of writing into it.
  file_descriptor out(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (out.get() < 0) return false;
  char buffer[131072];
  for (;;) {
    const ssize_t got = read(in.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    // write may take less than it was given: if 100000 of 131072 bytes went out, the next round
    // sends 31072 from buffer + 100000.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(out.get(), buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return false;
      done += put;
    }
  }
  return fsync(out.get()) == 0 && out.close_now();
}

std::string error_text() { return winsys::system_message(winsys::last_error()); }

}  // namespace

bool shadow_launch(const std::vector<std::string>& arguments) {
  std::string self;
  if (!winsys::get_module_file_name(self)) {
    log_copy_failure(error_text());
    return false;
  }
  const boost::filesystem::path temp = util::platform::get_os_temp_directory();
  std::string folder = (temp / "nimbra_updater.XXXXXX").string();
  // mkdtemp fills in the X's in place, hence the writable string. An empty temp is caught first,
  // since the template would then be relative to the working directory.
  if (temp.empty() || mkdtemp(&folder[0]) == nullptr) {
    log_copy_failure(error_text());
    return false;
  }
  const std::string target = (boost::filesystem::path(folder) / boost::filesystem::path(self).filename()).string();
  if (!copy_new_file(self, target)) {
    log_copy_failure(error_text());
    return false;
  }
  // Only the very bytes of this program are started: a file changed under the copy is refused.
  const std::string expected = util::sha256_hex_file(self);
  // An empty digest is ruled out first, because two failed digests would otherwise compare equal.
  if (expected.empty() || util::sha256_hex_file(target) != expected) {
    log_copy_failure("the copy differs from the running program");
    return false;
  }
  // Companions the copy may load; a missing one is no reason not to start.
  const boost::filesystem::path self_folder = boost::filesystem::path(self).parent_path();
  installer::copy_crash_handler(self_folder, folder);
  installer::copy_qt_core(self_folder, folder);
  try {
    ostrel::util::ChildProcess child(target);
    for (const std::string& argument : arguments) child.AddArgument(argument);
    // Returning true says that Spawn did not throw, not that the copy finished its work. The
    // arguments are passed on unchanged, so a switch that asked for this launch has to be removed
    // by the caller.
    child.Spawn(false);
    return true;
  } catch (const std::exception& error) {
    OSTREL_UTIL_LOG_ERROR(channel, "Failed to start the copy: %s\n", error.what());
    return false;
  }
}

}  // namespace vexo::updater
