/*
 * Opens files through one helper that takes a non-blocking lock, which the returned stream keeps
 * until it is closed; bin_read() and both forms of bin_write() build on it. replace_file() goes
 * another way: it writes and syncs a temporary copy beside the target, then renames or links it
 * into place, and replace_file_leftovers() finds copies that an interrupted run left behind. The
 * other functions list, copy, move aside and set permissions. Failures come back as a result, an
 * error code or an exception, depending on the function.
 */
#include "vexo/util/platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <memory>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "../log.h"
#include "winsys/disk_space.h"
#include "winsys/file_modes.h"
#include "winsys/pending_deletes.h"

namespace vexo::util::platform {

namespace fs = boost::filesystem;

namespace {

// The open flags of a C mode; false for a mode C does not know.
bool open_flags(const std::string& mode, int& flags, bool& truncate) {
  if (mode.empty()) return false;
  const bool update = mode.find('+') != std::string::npos;
  truncate = false;
  switch (mode[0]) {
    case 'r':
      flags = update ? O_RDWR : O_RDONLY;
      break;
    case 'w':
      flags = (update ? O_RDWR : O_WRONLY) | O_CREAT;
      // O_TRUNC is not among the flags: open_shared() empties the file only once it holds the
      // lock, so a file locked elsewhere keeps its contents.
      truncate = true;
      break;
    case 'a':
      flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:
      return false;
  }
  for (std::size_t i = 1; i < mode.size(); ++i) {
    if (mode[i] != '+' && mode[i] != 'b' && mode[i] != 't') return false;
  }
  flags |= O_CLOEXEC | O_NOCTTY;
  return true;
}

// Opens and locks; the descriptor or -1 with errno set.
int open_shared(const fs::path& path, const std::string& mode) {
  int flags = 0;
  bool truncate = false;
  if (!open_flags(mode, flags, truncate)) {
    errno = EINVAL;
    return -1;
  }
  // A file made here is readable by all and written by its owner, whatever the umask.
  const int fd =
      (flags & O_CREAT) != 0 ? winsys::open_creating(path.string(), flags, 0644) : ::open(path.c_str(), flags);
  if (fd < 0) return -1;
  // Readers share the file and a writer needs it alone. The lock is advisory, so it binds only
  // programs that also call flock().
  const bool read_only = (flags & O_ACCMODE) == O_RDONLY;
  struct stat info;
  int err = 0;
  if (fstat(fd, &info) != 0) {
    err = errno;
  } else if (S_ISDIR(info.st_mode)) {
    err = EACCES;  // as Windows answers for a folder
  } else if (flock(fd, (read_only ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    err = errno == EWOULDBLOCK ? EACCES : errno;  // the sharing violation
  } else if (truncate && S_ISREG(info.st_mode) && ftruncate(fd, 0) != 0) {
    err = errno;
  }
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

struct file_closer {
  void operator()(FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

}  // namespace

// A null result leaves errno set even after the logging: EINVAL for a mode C does not know, EACCES
// for a file locked elsewhere.
FILE* fopen(const fs::path& path, const std::string& mode) {
  const int fd = open_shared(path, mode);
  FILE* file = fd < 0 ? nullptr : ::fdopen(fd, mode.c_str());
  if (file == nullptr) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    VEXO_UTIL_LOG_INFO("Could not open file \"%s\" with mode \"%s\", err=%d\n", path.c_str(), mode.c_str(), err);
    errno = err;
  }
  return file;
}

// Takes the size first and demands that many bytes, so a file that shrinks meanwhile counts as
// failed. An empty result means a failure or an empty file; only the log tells them apart.
std::string bin_read(const fs::path& path) {
  const file_ptr file(platform::fopen(path, "rb"));
  if (!file) {
    VEXO_UTIL_LOG_WARNING("Failed to bin_read '%s': file not found or inaccessible. errno: %d\n", path.c_str(), errno);
    return std::string();
  }
  struct stat info;
  if (fstat(fileno(file.get()), &info) != 0) {
    VEXO_UTIL_LOG_WARNING("Failed to bin_read '%s': cannot seek to end of file.\n", path.c_str());
    return std::string();
  }
  std::string data(static_cast<std::size_t>(info.st_size), '\0');
  const std::size_t count = std::fread(data.data(), 1, data.size(), file.get());
  if (count < data.size()) {
    VEXO_UTIL_LOG_WARNING("Failed to bin_read '%s': size was %lld, but only read %lld\n", path.c_str(),
                          static_cast<long long>(data.size()), static_cast<long long>(count));
    return std::string();
  }
  return data;
}

bool bin_write(const fs::path& path, const std::string& data) {
  // The result is not checked, as false also means that the folder was already there; a folder
  // still missing makes the open fail.
  make_directories(path.parent_path());
  file_ptr file(platform::fopen(path, "wb"));
  if (!file) {
    VEXO_UTIL_LOG_WARNING("Failed to bin_write '%s'\n", path.c_str());
    return false;
  }
  std::size_t written = std::fwrite(data.data(), 1, data.size(), file.get());
  // Buffered bytes reach the file at the close; a failed close loses them.
  if (std::fclose(file.release()) != 0 && written == data.size()) written = 0;
  if (written != data.size()) {
    VEXO_UTIL_LOG_WARNING("Failed to bin_write '%s': tried write %zu bytes, but only %zu written.\n", path.c_str(),
                          data.size(), written);
    return false;
  }
  return true;
}

// Unlike the other bin_write(), this one does not make the parent folder. After a failed write the
// file keeps whatever had reached it.
bool bin_write(const fs::path& path, std::istream& source) {
  file_ptr out(platform::fopen(path, "wb"));
  if (!out) {
    VEXO_UTIL_LOG_ERROR("Failed to create file %s for writing.\n", path.c_str());
    return false;
  }
  constexpr std::size_t chunk_size = 0x20000;
  const std::unique_ptr<char[]> buffer(new char[chunk_size]);
  std::uint64_t total = 0;
  bool written = true;
  while (source.good() && written) {
    // The last read usually comes up short and sets the fail bit, but gcount() still gives its
    // bytes: 300000 bytes arrive as 131072, 131072 and 37856.
    source.read(buffer.get(), chunk_size);
    const std::size_t count = static_cast<std::size_t>(source.gcount());
    written = std::fwrite(buffer.get(), 1, count, out.get()) == count;
    if (written) total += count;
  }
  // Buffered bytes reach the file at the close; a failed close loses them.
  if (std::fclose(out.release()) != 0) written = false;
  if (!written || source.bad()) {
    VEXO_UTIL_LOG_ERROR("Failed to write file %s: %llu bytes written.\n", path.c_str(),
                        static_cast<unsigned long long>(total));
    return false;
  }
  VEXO_UTIL_LOG_DEBUG("Wrote %llu bytes to file %s.\n", static_cast<unsigned long long>(total), path.c_str());
  return true;
}

namespace {

// Syncs the folder, so a name just renamed or linked into it survives a crash.
bool sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// Writes the whole source to the descriptor; false on a short write or a failed source.
bool write_all(int fd, std::istream& source) {
  constexpr std::size_t chunk_size = 0x20000;
  const std::unique_ptr<char[]> buffer(new char[chunk_size]);
  while (source.good()) {
    source.read(buffer.get(), chunk_size);
    const char* data = buffer.get();
    std::size_t left = static_cast<std::size_t>(source.gcount());
    // write() may take fewer bytes than asked, so the loop sends the rest: if 60 of 100 bytes go
    // out, data moves on by 60 and left drops to 40.
    while (left > 0) {
      const ssize_t written = ::write(fd, data, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }
  return !source.bad();
}

// Between the file's name and the random characters of replace_file's temporary copy.
const char temporary_marker[] = ".tmp-";

}  // namespace

// A reader of the path sees the old file or the whole new one, not a part. With no_replace, an
// existing file stays and the call fails.
bool replace_file(const fs::path& path, std::istream& source, bool no_replace) {
  const fs::path folder = path.parent_path();
  if (!folder.empty()) make_directories(folder);
  // The copy sits in the target's own folder because neither rename() nor link() can cross file
  // systems. For "a.txt" its name is ".a.txt.tmp-" plus six random characters.
  std::string temporary = (folder / ("." + path.filename().string() + temporary_marker + "XXXXXX")).string();
  const int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
  if (fd < 0) {
    VEXO_UTIL_LOG_ERROR("Failed to create a temporary file for '%s': %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  // Cleared so that an older value is not reported as the cause when the source fails.
  errno = 0;
  // Synced before it gets its final name; otherwise a crash could leave that name on incomplete
  // data.
  bool done = write_all(fd, source) && ::fsync(fd) == 0;
  // A source that fails sets no errno.
  int error = errno != 0 ? errno : EIO;
  done = ::close(fd) == 0 && done;
  if (done) {
    // link() fails with EEXIST when the path is taken, which makes the test and the naming a
    // single step; rename() puts the new file over the old one.
    done = no_replace ? ::link(temporary.c_str(), path.c_str()) == 0 : ::rename(temporary.c_str(), path.c_str()) == 0;
    error = errno;
  }
  // A link leaves the copy with two names, so the temporary one is removed; after a rename it is
  // already gone.
  if (!done || no_replace) ::unlink(temporary.c_str());
  if (!done) {
    VEXO_UTIL_LOG_ERROR("Failed to replace '%s': %s\n", path.c_str(), std::strerror(error));
    errno = error;
    return false;
  }
  // The result is ignored: the file is in place by now, and only its survival of a crash is in
  // doubt.
  sync_folder(folder);
  return true;
}

// The function is given the target's file name and decides whether the copy is listed. A folder
// that cannot be read gives an empty or shorter list, with no error reported.
std::vector<fs::path> replace_file_leftovers(const fs::path& folder,
                                             const std::function<bool(const std::string&)>& of) {
  const std::string marker = temporary_marker;
  // mkostemp's six characters, letters and digits.
  constexpr std::size_t random_length = 6;
  std::vector<fs::path> found;
  boost::system::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.size() < 1 + marker.size() + random_length + 1 || name.front() != '.') continue;
    // For ".a.txt.tmp-Ab12Cd", 17 characters long, this is 17 - 6 - 5 = 6, and the name passed on
    // is the five characters before it, "a.txt".
    const std::size_t at = name.size() - random_length - marker.size();
    const bool random = std::all_of(name.end() - random_length, name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    if (!random || name.compare(at, marker.size(), marker) != 0 || !of(name.substr(1, at - 1))) continue;
    boost::system::error_code status_error;
    if (entry->symlink_status(status_error).type() == fs::regular_file) found.push_back(entry->path());
  }
  return found;
}

// Moves the file to the first free name: "x" becomes "x.broken-1", or "x.broken-2" when that is
// taken. Returns the new path, or an empty one with the error set when the rename fails or all 999
// names are in use.
fs::path keep_aside(const fs::path& path, boost::system::error_code& error) {
  for (int n = 1; n < 1000; ++n) {
    fs::path aside = path;
    aside += ".broken-" + std::to_string(n);
    if (fs::exists(fs::symlink_status(aside, error))) continue;
    fs::rename(path, aside, error);
    return error ? fs::path() : aside;
  }
  error = boost::system::errc::make_error_code(boost::system::errc::file_exists);
  return fs::path();
}

bool replace_file(const fs::path& path, const std::string& data) {
  std::istringstream source(data);
  return replace_file(path, source);
}

// Returns 0 or an errno value. With permission_write, 0444 becomes 0644; without it, 0664 becomes
// 0444.
int chmod(const fs::path& path, int mode) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return errno;
  mode_t bits = info.st_mode & 07777;
  if ((mode & permission_write) != 0) {
    bits |= S_IWUSR;
  } else {
    bits &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
  }
  return ::chmod(path.c_str(), bits) == 0 ? 0 : errno;
}

std::vector<fs::path> list_files(const fs::path& path, const std::string& extension) {
  std::vector<fs::path> files;
  if (!fs::exists(path)) return files;
  const fs::path wanted(extension);
  // The extension is compared with its dot, as in ".txt"; an empty one matches every entry.
  const auto matches = [&](const fs::path& entry) { return extension.empty() || entry.extension() == wanted; };
  // A link is returned as itself and not walked, even when it leads to a folder.
  if (fs::is_regular_file(path) || fs::is_symlink(path)) {
    if (matches(path)) files.push_back(path);
    return files;
  }
  for (fs::recursive_directory_iterator it(path), end; it != end; ++it) {
    if (matches(it->path())) files.push_back(it->path());
  }
  return files;
}

// The error is written on a failure and not cleared on success, so pass it in clear; after several
// failures it holds the last. Copying goes on past a failed entry, but a folder that cannot be
// listed throws.
void copy_directory(const fs::path& source, const fs::path& target, boost::system::error_code& error) {
  const fs::file_status status = fs::status(source);
  if (fs::is_directory(status)) {
    boost::system::error_code ec;
    fs::create_directories(target, ec);
    if (ec) error = ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(source))
      platform::copy_directory(entry.path(), target / entry.path().filename(), error);
  } else if (fs::is_regular_file(status)) {
    boost::system::error_code ec;
    // Without an overwrite option, a file already at the target stays as it is and counts as an
    // error.
    fs::copy_file(source, target, fs::copy_options::none, ec);
    if (ec) error = ec;
  }
  if (!fs::exists(status)) return;
  boost::system::error_code ec;
  // Set after the children are copied, since a folder made read-only earlier could not be filled.
  fs::permissions(target, status.permissions(), ec);
  if (ec) error = ec;
}

// False for an empty path and for a folder that is already there, so false alone does not mean
// failure.
bool make_directories(const fs::path& path, mode_t mode) {
  if (path.empty()) return false;
  boost::system::error_code ec;
  if (fs::is_directory(path, ec)) return false;
  return winsys::make_folders(path.string(), mode);
}

volume_space get_volume_space(const fs::path& path) {
  winsys::disk_space space;
  if (!winsys::get_disk_free_space(path.string(), space)) {
    throw fs::filesystem_error("get_volume_space", path,
                               boost::system::error_code(errno, boost::system::generic_category()));
  }
  return {space.available, space.size};
}

// Looks at the owner's write bit alone, not at whether this process may write. A path that cannot
// be examined counts as not writable.
bool is_writable(const fs::path& path) {
  boost::system::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status) && (status.permissions() & fs::owner_write) != 0;
}

bool delete_file_on_reboot(const fs::path& path) { return winsys::delete_file_at_restart(path.string()); }

}  // namespace vexo::util::platform
