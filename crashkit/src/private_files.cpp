/*
 * Opens folders private to the user and reads and writes files inside them, working on descriptors
 * so that what was checked is also what is used. Opening a folder first makes it, then opens it
 * without following a link, then checks its owner and mode through make_private. Files are written
 * under a temporary name and renamed when complete, and reads are bounded in size. Failures come
 * back as an empty result with the reason in *error, which may be null.
 */
#include "crashkit/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ostrel/util/RandomSource.h"
#include "ostrel/util/StringUtils.h"
#include "winsys/machine_root.h"

namespace crashkit {
namespace {

// Records the reason and gives the empty result: false, no descriptor, no content.
template <typename Result = bool>
Result fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return Result();
}

// Makes the folder and its missing parents, each 0700; folders that exist are left as they are.
bool make_folders(const std::string& path, std::string* error) {
  // The search starts at 1 to skip a leading slash: "/a/b" makes "/a", then "/a/b" when no slash
  // is left. EEXIST also covers a plain file in the way; a later mkdir or the caller's open then
  // fails.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (!prefix.empty() && mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(error, system_error("cannot make folder " + prefix));
    }
    if (end == std::string::npos) return true;
  }
}

// Checks what fd (just opened with O_NOFOLLOW | O_DIRECTORY) is and makes it private.
unique_fd make_private(unique_fd fd, const std::string& path, std::string* error) {
  struct stat info = {};
  if (fstat(fd.get(), &info) != 0)
    return fail<unique_fd>(error, system_error("cannot inspect " + path));
  if (info.st_uid != geteuid()) return fail<unique_fd>(error, path + " belongs to another user");
  // The mask takes in the set-id and sticky bits, so 0755 and 01700 are both reset to 0700, while
  // an exact 0700 needs no call.
  if ((info.st_mode & 07777) != 0700 && fchmod(fd.get(), 0700) != 0) {
    return fail<unique_fd>(error, system_error("cannot make " + path + " private"));
  }
  return fd;
}

// Why opening the folder at path (relative to parent) failed.
std::string open_error(int parent, const std::string& path) {
  // The text is built first because fstatat below may overwrite errno. The look at the path
  // afterwards just picks a clearer message.
  const std::string text = system_error("cannot open " + path);
  struct stat info = {};
  if (fstatat(parent, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(info.st_mode)) return path + " is a link";
    if (!S_ISDIR(info.st_mode)) return path + " is not a folder";
  }
  return text;
}

}  // namespace

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
  // Releasing other first leaves one owner, so the descriptor is not closed twice. Self-assignment
  // is skipped and keeps the descriptor.
  if (this != &other) reset(other.release());
  return *this;
}

int unique_fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void unique_fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Reads errno at the time of the call, so it must run before any cleanup that could change it.
std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

unique_fd open_private_folder(const std::string& path, std::string* error) {
  // Trailing slashes are cut below because a path ending in one is resolved through a link despite
  // O_NOFOLLOW; a lone "/" stays.
  std::string native = winsys::native_path(path);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  if (native.empty()) return fail<unique_fd>(error, "empty folder path");
  if (!make_folders(native, error)) return unique_fd();
  unique_fd fd(open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail<unique_fd>(error, open_error(AT_FDCWD, native));
  return make_private(std::move(fd), native, error);
}

unique_fd open_private_folder_at(int parent, const std::string& name, std::string* error) {
  // An existing entry is accepted whatever it is; the open below then refuses a link or a plain
  // file.
  if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail<unique_fd>(error, system_error("cannot make folder " + name));
  }
  unique_fd fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail<unique_fd>(error, open_error(parent, name));
  return make_private(std::move(fd), name, error);
}

bool write_file_atomic(int folder, const std::string& name, std::string_view bytes,
                       std::string* error) {
  unsigned char random[8];
  ostrel::util::RandomSource::Instance().GetBytes(random, sizeof random);
  const std::string temporary = ".tmp-" + ostrel::util::HexEncodeBuffer(random, sizeof random);
  // O_EXCL makes a name already in use fail instead of sharing the file with another writer.
  unique_fd fd(openat(folder, temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(error, system_error("cannot create " + temporary));
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  // write may take less than asked: if 60 of 100 bytes go, data moves on by 60 and 40 are left. A
  // return of 0 counts as failure, so the loop cannot spin.
  while (left > 0) {
    const ssize_t written = write(fd.get(), data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const std::string text = system_error("cannot write " + temporary);
      unlinkat(folder, temporary.c_str(), 0);
      return fail(error, text);
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  // The order matters: syncing before the rename keeps the final name from pointing at content not
  // yet flushed. If the sync fails the rename is not tried; if it succeeds, the rename replaces
  // any file already at name.
  if (fsync(fd.get()) != 0 || renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    const std::string text = system_error("cannot store " + name);
    unlinkat(folder, temporary.c_str(), 0);
    return fail(error, text);
  }
  return true;
}

std::optional<std::string> read_regular_file(int folder, const std::string& name,
                                             std::size_t max_bytes, std::string* error) {
  // Non-blocking, so that a pipe placed there cannot stall the open.
  unique_fd fd(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    return fail<std::optional<std::string>>(
        error, errno == ELOOP ? name + " is a link" : system_error("cannot open " + name));
  }
  struct stat info = {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail<std::optional<std::string>>(error, name + " is not a regular file");
  }
  // Spares reading a file already too large. read_all counts again, since the file may grow after
  // this check.
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    return fail<std::optional<std::string>>(error, name + " is too large");
  }
  return read_all(fd.get(), max_bytes, error);
}

std::optional<std::string> read_all(int fd, std::size_t max_bytes, std::string* error) {
  std::string content;
  char chunk[65536];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail<std::optional<std::string>>(error, system_error("cannot read"));
    if (got == 0) return content;
    // Exactly max_bytes passes. With a limit of 100000, chunks of 65536 and 40000 would make
    // 105536, so the second is refused before it is appended.
    if (content.size() + static_cast<std::size_t>(got) > max_bytes) {
      return fail<std::optional<std::string>>(error, "file grew too large while read");
    }
    content.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace crashkit
