/*
 * Keeps reports as files in a private folder: the file name carries the order, a file lock the
 * ownership. store writes through write_file_atomic and then trims the oldest names, and take
 * turns a name from list into a claim holding the bytes and the lock. No index is held in memory,
 * so the folder itself is the state shared with other processes. A claim borrows the folder's
 * descriptor and must not outlive its outbox.
 */
#include "outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "crashkit/value.h"

namespace crashkit {
namespace {

constexpr char outbox_name[] = "outbox";
constexpr char suffix[] = ".envelope";
constexpr std::size_t suffix_length = sizeof suffix - 1;
constexpr std::time_t stale_temporary_seconds = 3600;

bool ends_with_suffix(const std::string& name) {
  return name.size() > suffix_length &&
         name.compare(name.size() - suffix_length, suffix_length, suffix) == 0;
}

bool is_event_id(const std::string& id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Every name in the folder but "." and "..".
std::vector<std::string> names_in(int folder) {
  std::vector<std::string> names;
  // closedir closes the descriptor given to fdopendir, so a copy is handed over and the caller
  // keeps its own.
  const int copy = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return names;
  }
  // The copy shares its read position with the original; without the rewind, a listing after the
  // first would start at the end and come out empty.
  rewinddir(dir);
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

}  // namespace

outbox::outbox(unique_fd folder, std::size_t max_envelopes)
    : folder_(std::move(folder)), max_envelopes_(std::max<std::size_t>(max_envelopes, 1)) {}

std::unique_ptr<outbox> outbox::open(int database_folder, std::size_t max_envelopes,
                                     std::string* error) {
  unique_fd folder = open_private_folder_at(database_folder, outbox_name, error);
  if (!folder) return nullptr;
  const std::time_t now = std::time(nullptr);
  for (const std::string& name : names_in(folder.get())) {
    struct stat info = {};
    // write_file_atomic gives its temporaries this prefix. A younger one may belong to a write
    // still running in another process, so it stays.
    if (name.rfind(".tmp-", 0) == 0 &&
        fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        now - info.st_mtime > stale_temporary_seconds) {
      unlinkat(folder.get(), name.c_str(), 0);
    }
  }
  return std::unique_ptr<outbox>(new outbox(std::move(folder), max_envelopes));
}

std::string outbox::store(const std::string& bytes, const std::string& event_id,
                          std::string* error) {
  if (bytes.size() > max_envelope_bytes) {
    if (error != nullptr) *error = "report too large";
    return std::string();
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  char stamp[32];
  // Zero-padding makes string order equal number order; unpadded, "10" would sort before "9".
  std::snprintf(stamp, sizeof stamp, "%020lld",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count()));
  // The id becomes part of a file name, so anything but 32 lowercase hex digits is replaced.
  const std::string id = is_event_id(event_id) ? event_id : new_event_id();
  const std::string name = std::string(stamp) + "-" + id + suffix;
  if (!write_file_atomic(folder_.get(), name, bytes, error)) return std::string();
  std::vector<std::string> names = list();
  // With 5 names and a bound of 3, i = 0 and 1 are removed, and 2 + 3 < 5 fails. Adding on the
  // left avoids an unsigned wrap when there are fewer names than the bound.
  for (std::size_t i = 0; i + max_envelopes_ < names.size(); ++i) {
    unlinkat(folder_.get(), names[i].c_str(), 0);
  }
  return name;
}

std::vector<std::string> outbox::list() const {
  std::vector<std::string> reports;
  for (std::string& name : names_in(folder_.get())) {
    struct stat info = {};
    if (name.front() != '.' && ends_with_suffix(name) &&
        fstatat(folder_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode)) {
      reports.push_back(std::move(name));
    }
  }
  std::sort(reports.begin(), reports.end());
  return reports;
}

std::optional<outbox::claim> outbox::take(const std::string& name, bool* busy, std::string* error) {
  *busy = false;
  unique_fd fd(openat(folder_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;  // sent and removed by another sender meanwhile
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    *busy = true;
    return std::nullopt;
  }
  struct stat info = {};
  // Another sender may have removed the file between the open and the lock; a link count of 0
  // shows it, and going on would send the report twice.
  if (fstat(fd.get(), &info) != 0 || info.st_nlink == 0) return std::nullopt;
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > max_envelope_bytes) {
    // Could never be sent: it goes.
    unlinkat(folder_.get(), name.c_str(), 0);
    if (error != nullptr) *error = name + " is not a report";
    return std::nullopt;
  }
  std::optional<std::string> bytes = read_all(fd.get(), max_envelope_bytes, error);
  if (!bytes) return std::nullopt;
  return claim(folder_.get(), name, std::move(fd), std::move(*bytes));
}

void outbox::clear() {
  for (const std::string& name : list()) unlinkat(folder_.get(), name.c_str(), 0);
}

outbox::claim::claim(int folder, std::string name, unique_fd locked, std::string bytes)
    : folder_(folder),
      name_(std::move(name)),
      locked_(std::move(locked)),
      bytes_(std::move(bytes)) {}

// Call it while the claim lives: locked_ still holds the lock, so a sender waiting with the file
// already open later finds the link count at 0.
void outbox::claim::remove() { unlinkat(folder_, name_.c_str(), 0); }

}  // namespace crashkit
