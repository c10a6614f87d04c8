/*
 * Clears files and folders that an interrupted run left in the downloads folder, the storage root,
 * the cache and the build folders, and counts what went. Candidates are recognised by name, and in
 * the downloads folder also by owner, type and mode. Nothing here can tell a file still in use
 * from an abandoned one, so it must run before downloads or staging begin.
 */
#include "vexo/pipeline/leftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "log.h"
#include "vexo/downloader/temp_file.h"
#include "vexo/pipeline/downloads_folder.h"
#include "vexo/pipeline/names.h"
#include "vexo/pipeline/pipeline_file_storage.h"
#include "vexo/util/platform/files.h"

namespace vexo::pipeline {

namespace fs = boost::filesystem;

namespace {

// The depot job names what it decodes from a download after it, with these extensions.
const char* const decoded_extensions[] = {".decrypted", ".decompressed"};

// The folder's entries, links included; nothing when it cannot be listed.
std::vector<fs::path> entries_of(const fs::path& folder) {
  // The paths are collected before the caller removes anything, so deletions do not disturb a
  // running directory iteration.
  std::vector<fs::path> found;
  boost::system::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    found.push_back(entry->path());
  }
  return found;
}

// A download's file, or a file decoded from one: the name, the owner and the kind.
bool is_download_leftover(const fs::path& path) {
  std::string name = path.filename().string();
  bool decoded = false;
  for (const std::string extension : decoded_extensions) {
    // The strict comparison leaves at least one character of name once the extension is cut off.
    if (name.size() > extension.size() && name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
      name.erase(name.size() - extension.size());
      decoded = true;
      break;
    }
  }
  struct stat info;
  // The name is tested without its decoded extension, but lstat gets the full path. It does not
  // follow links, so a link fails the regular file test below.
  if (!downloader::is_temp_file_name(name) || ::lstat(path.c_str(), &info) != 0) return false;
  // A direct download must have mode 0600 exactly, so one with 0644 stays; a decoded file is
  // accepted with any mode.
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (decoded || (info.st_mode & 07777) == 0600);
}

// A file, or a folder with everything in it (links inside are removed, not followed); 1 when
// it went.
int remove_leftover(const fs::path& path) {
  VEXO_PIPELINE_LOG_INFO("Removing what an earlier run left behind: %s\n", path.c_str());
  boost::system::error_code error;
  fs::remove_all(path, error);
  if (error) VEXO_PIPELINE_LOG_WARNING("Failed to remove %s: %s\n", path.c_str(), error.message().c_str());
  return error ? 0 : 1;
}

// Looks at the entry itself, so a link to a folder does not count and the sweep is not led outside
// the storage. An entry that cannot be examined is no folder either.
bool is_folder(const fs::path& path) {
  boost::system::error_code error;
  return fs::symlink_status(path, error).type() == fs::directory_file;
}

}  // namespace

int remove_leftovers(const fs::path& storage_root, const fs::path& temp_folder) {
  int removed = 0;
  // If the default folder is not available either, only this part is skipped.
  const fs::path downloads = temp_folder.empty() ? downloads_folder() : temp_folder;
  if (!downloads.empty()) {
    for (const fs::path& path : entries_of(downloads)) {
      if (is_download_leftover(path)) removed += remove_leftover(path);
    }
  }
  const std::vector<std::string>& state_files = pipeline_file_storage::file_names();
  // The predicate admits just the storage's own state file names; the one for the cache admits
  // names shaped like a mac.
  for (const fs::path& path : util::platform::replace_file_leftovers(storage_root, [&](const std::string& name) {
         return std::find(state_files.begin(), state_files.end(), name) != state_files.end();
       })) {
    removed += remove_leftover(path);
  }
  for (const fs::path& path : util::platform::replace_file_leftovers(storage_root / "cache", is_mac)) {
    removed += remove_leftover(path);
  }
  for (const fs::path& build : entries_of(storage_root / "depots")) {
    // Only real folders with all-digit names are entered. Within them, something like
    // ".core-0a1b-22cf" goes, while a depot folder without the leading dot stays.
    if (!is_build_id(build.filename().string()) || !is_folder(build)) continue;
    for (const fs::path& path : entries_of(build)) {
      if (is_staging_folder_name(path.filename().string()) && is_folder(path)) removed += remove_leftover(path);
    }
  }
  return removed;
}

}  // namespace vexo::pipeline
