// Folders reached without following links, and files put into them by temporary name and rename.

#include "vexo/installer/link_free_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "log.h"
#include "vexo/util/digest.h"
#include "vexo/util/uuid.h"
#include "winsys/file_modes.h"
#include "winsys/machine_root.h"

namespace vexo::installer {

namespace fs = boost::filesystem;

namespace {

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

// Closes a descriptor when it goes.
class owned_fd {
 public:
  explicit owned_fd(int fd = -1) : fd_(fd) {}
  ~owned_fd() { reset(); }
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The component below `fd` opened as itself: a link is opened as the link, never followed.
int open_component(int fd, const std::string& name) {
  int opened;
  do {
    opened = ::openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  return opened;
}

// Where a walk starts (the machine root for a path inside it, else "/") and the names below it.
// False for a relative path, and for one that keeps a ".." after its dots are resolved.
bool split(const fs::path& path, fs::path& anchor, std::vector<std::string>& names) {
  if (!path.is_absolute()) return false;
  const fs::path normal = path.lexically_normal();
  const fs::path root = fs::path(winsys::machine_root()).lexically_normal();
  fs::path below = root.is_absolute() ? normal.lexically_relative(root) : fs::path();
  if (!below.empty() && *below.begin() != "..") {
    anchor = root;
  } else {
    anchor = "/";
    below = normal.relative_path();
  }
  names.clear();
  for (const fs::path& part : below) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    names.push_back(part.string());
  }
  return true;
}

// The name of a temporary copy that replace_with_copy makes: "." + file name + "." + UUID + ".tmp".
bool is_temporary_copy_name(const std::string& name) {
  constexpr std::size_t uuid_size = 36;
  const std::string suffix = ".tmp";
  if (name.size() < 2 + 1 + uuid_size + suffix.size() || name[0] != '.' ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::size_t start = name.size() - suffix.size() - uuid_size;
  if (name[start - 1] != '.') return false;
  for (std::size_t i = 0; i < uuid_size; ++i) {
    const char c = name[start + i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Copies the regular file's bytes into a new file `name` made in the folder (it must not exist).
void copy_regular_file(const fs::path& source, int folder, const std::string& name, boost::system::error_code& error) {
  const owned_fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (in.get() < 0 || ::fstat(in.get(), &status) != 0) {
    error = last_error();
    return;
  }
  if (!S_ISREG(status.st_mode)) {
    error = boost::system::errc::make_error_code(boost::system::errc::not_supported);
    return;
  }
  owned_fd out(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) {
    error = last_error();
    return;
  }
  std::vector<char> buffer(1 << 17);
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = last_error();
      return;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        error = last_error();
        return;
      }
      done += put;
    }
  }
  // The source's permission bits, never set-id ones, and the owner may write the copy. It is not
  // synced: after a crash of the machine the install, marked as started, runs again and replaces
  // a copy that is not whole.
  if (::fchmod(out.get(), (status.st_mode & 0777) | S_IWUSR) != 0 || ::close(out.release()) != 0) {
    error = last_error();
  }
}

}  // namespace

link_free_folder::link_free_folder(const fs::path& folder, const created_callback& created,
                                   boost::system::error_code& error, bool& failed_creation)
    : path_(folder) {
  error.clear();
  failed_creation = false;
  fs::path anchor;
  std::vector<std::string> names;
  if (!split(folder, anchor, names)) {
    error = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return;
  }
  owned_fd current(::open(anchor.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) {
    error = last_error();
    return;
  }
  fs::path reached = anchor;
  for (const std::string& name : names) {
    reached /= name;
    int next = open_component(current.get(), name);
    if (next < 0 && errno == ENOENT && created) {
      // The product's folders are readable by the users who run it, whatever the umask.
      if (winsys::make_folder_at(current.get(), name, 0755)) {
        created(reached);
      } else if (errno != EEXIST) {
        error = last_error();
        failed_creation = true;
        return;
      }
      next = open_component(current.get(), name);
    }
    if (next < 0) {
      error = last_error();
      return;
    }
    current.reset(next);
    struct stat status {};
    if (::fstat(current.get(), &status) != 0) {
      error = last_error();
      return;
    }
    if (S_ISLNK(status.st_mode)) {
      error = boost::system::errc::make_error_code(boost::system::errc::too_many_symbolic_link_levels);
      return;
    }
    if (!S_ISDIR(status.st_mode)) {
      error = boost::system::errc::make_error_code(boost::system::errc::not_a_directory);
      return;
    }
  }
  fd_ = current.release();
}

link_free_folder::~link_free_folder() {
  if (fd_ >= 0) ::close(fd_);
}

void link_free_folder::replace_with_copy(const fs::path& source, const std::string& name,
                                         boost::system::error_code& error) const {
  error.clear();
  const std::string temporary = "." + name + "." + util::random_uuid() + ".tmp";
  if (fs::is_symlink(fs::symlink_status(source, error)) && !error) {
    const fs::path target = fs::read_symlink(source, error);
    if (!error && ::symlinkat(target.c_str(), fd_, temporary.c_str()) != 0) error = last_error();
  } else if (!error) {
    copy_regular_file(source, fd_, temporary, error);
  }
  if (!error && ::renameat(fd_, temporary.c_str(), fd_, name.c_str()) != 0) error = last_error();
  if (error) ::unlinkat(fd_, temporary.c_str(), 0);
}

bool link_free_folder::holds_same_file(const fs::path& source, const std::string& name) const {
  const owned_fd file(::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  boost::system::error_code error;
  if (fs::file_size(source, error) != static_cast<std::uintmax_t>(status.st_size) || error) return false;
  // The descriptor names the very file opened, whatever happens to its path meanwhile.
  const std::string hash = util::sha256_hex_file("/proc/self/fd/" + std::to_string(file.get()));
  if (hash.empty() || hash != util::sha256_hex_file(source)) return false;
  if ((status.st_mode & S_IWUSR) == 0) ::fchmod(file.get(), (status.st_mode & 07777) | S_IWUSR);
  return true;
}

void link_free_folder::remove_temporary_copies() const {
  const int listing = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(::fdopendir(listing), ::closedir);
  if (!folder) {
    ::close(listing);
    return;
  }
  // The names are read first: removing entries while reading a folder may skip some.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(folder.get())) {
    if (is_temporary_copy_name(entry->d_name)) names.emplace_back(entry->d_name);
  }
  for (const std::string& name : names) {
    struct stat status {};
    if (::fstatat(fd_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) continue;
    if (::unlinkat(fd_, name.c_str(), 0) != 0) continue;
    VEXO_INSTALLER_LOG_INFO("Removed a copy left by an earlier install: %s\n", (path_ / name).c_str());
  }
}

bool is_link_free(const fs::path& path) {
  fs::path anchor;
  std::vector<std::string> names;
  if (!split(path, anchor, names)) return false;
  owned_fd current(::open(anchor.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) return errno == ENOENT;
  for (const std::string& name : names) {
    const int next = open_component(current.get(), name);
    if (next < 0) return errno == ENOENT || errno == ENOTDIR;
    current.reset(next);
    struct stat status {};
    if (::fstat(current.get(), &status) != 0) return false;
    if (S_ISLNK(status.st_mode)) return false;
  }
  return true;
}

}  // namespace vexo::installer
