// Old log files of this executable go once they are seven days older than its newest one.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>

#include "dravo/xlog.h"
#include "log_folder.h"
#include "winsys/temp_path.h"

namespace dravo {

namespace detail {

// Nothing is put between the temporary path and the folder name, so that path has to end in a
// separator itself.
std::string log_folder() {
  const std::string temp = winsys::get_service_temp_path();
  if (temp.empty()) return {};
  const std::string folder = temp + "xlog_corvanta";
  return winsys::make_private_folder(folder) ? folder + "/" : std::string();
}

}  // namespace detail

namespace {

constexpr std::int64_t nanoseconds_per_day = 86400LL * 1000000000LL;
constexpr const char purge_function[] = "dravo::XLogPlatformSpecific::purgeOldLogFiles";

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// Works in two passes, because the newest time must be known before any file can be judged. Age is
// measured against that file and not the current time, so the logs of a program that has not run
// for months are not all removed at its next start.
void XLogPlatformSpecific::purgeOldLogFiles(const char* process_name, const char* namespace_name) {
  const std::string folder = detail::log_folder();
  if (folder.empty()) return;
  const std::string prefix = "xlog_";
  const std::string suffix = std::string("_") + process_name + "_" + namespace_name + ".dblog";
  // Name to last-write time; only this user's regular files, never links.
  std::map<std::string, std::int64_t> files;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      // The length test requires at least one character between prefix and suffix and keeps the
      // two from matching overlapping parts of a short name.
      if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
          !ends_with(name, suffix)) {
        continue;
      }
      struct stat info {};
      if (::lstat((folder + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        continue;
      }
      // Whole nanoseconds in 64 bits, so the ages below are plain integer differences.
      files[name] = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    }
    ::closedir(dir);
  }
  std::int64_t newest = 0;
  for (const auto& file : files) newest = std::max(newest, file.second);
  for (const auto& file : files) {
    const std::string path = folder + file.first;
    // Part days are dropped: a file 6 days and 23 hours older counts as 6 and stays, while exactly
    // 7 days is purged. The newest file has age 0 and is always kept.
    const int age = static_cast<int>((newest - file.second) / nanoseconds_per_day);
    if (age < 7) {
      xLog("Untagged", LevelVerbose, purge_function, "Keeping %d day old log file %s", age, path.c_str());
    } else if (::unlink(path.c_str()) == 0) {
      xLog("Untagged", LevelVerbose, purge_function, "Purging %d day old log file %s", age, path.c_str());
    } else {
      xLog("Untagged", LevelWarning, purge_function, "DeleteFile failed on %s, err=%d", path.c_str(), errno);
    }
  }
}

}  // namespace dravo
