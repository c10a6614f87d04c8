/*
 * Keeps files in one folder, each named by its mac, and deletes those unused for longer than a
 * maximum age. Setting the folder, add, find, remove and prune all run under the writer lock.
 * Streams handed out by find are counted, and prune waits for that count to reach zero before it
 * deletes. The manager must be owned by a shared_ptr, as create arranges, because find passes a
 * reference to itself to each stream.
 */
#include "vexo/pipeline/simple_cache_manager.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "log.h"
#include "vexo/pipeline/names.h"
#include "vexo/util/platform/files.h"
#include "vexo/util/rw_lock_guard.h"
#include "winsys/file_modes.h"

namespace vexo::pipeline {

namespace fs = boost::filesystem;

namespace {

constexpr std::int64_t seven_days = 604800;
constexpr std::int64_t one_hour = 3600;
// Prune holds the lock for this long at most while waiting, which also bounds how long that wait
// delays other callers.
constexpr std::int64_t prune_wait_ms = 500;

// A key that is not a mac never becomes a path.
bool refused(const std::string& key, const char* operation) {
  // True means the caller must stop; the refusal is already logged.
  if (is_mac(key)) return false;
  VEXO_PIPELINE_LOG_ERROR("Refusing to %s the cache entry '%s': not a mac.\n", operation, key.c_str());
  return true;
}

}  // namespace

simple_cache_manager::returned_ifstream::returned_ifstream(const fs::path& path,
                                                           const std::shared_ptr<simple_cache_manager>& manager)
    : fs::ifstream(path, std::ios::binary), manager_(manager) {
  // Runs inside find under the cache's lock, so prune cannot start between the lookup and the
  // count.
  manager->open_streams_.increment();
}

simple_cache_manager::returned_ifstream::~returned_ifstream() {
  // A stream may outlive its manager, in which case there is no count left to lower. No lock is
  // taken here, so streams can close while prune waits with the lock held.
  if (const std::shared_ptr<simple_cache_manager> manager = manager_.lock()) manager->open_streams_.decrement();
}

std::shared_ptr<simple_cache_manager> simple_cache_manager::create(const fs::path& folder, bool one_hour_cache) {
  std::shared_ptr<simple_cache_manager> manager(new simple_cache_manager(one_hour_cache));
  manager->set_cache_folder(folder);
  return manager;
}

simple_cache_manager::simple_cache_manager(bool one_hour_cache)
    : maximum_age_(one_hour_cache ? one_hour : seven_days) {
  if (one_hour_cache) {
    VEXO_PIPELINE_LOG_DEBUG("Cache config overridden by a feature flag: %d seconds\n", static_cast<int>(maximum_age_));
  }
}

simple_cache_manager::~simple_cache_manager() = default;

void simple_cache_manager::set_cache_folder(const fs::path& folder) {
  util::writer_lock_guard guard(lock_);
  // Owner-only whatever the umask: it holds the depots as decoded, encrypted ones included.
  if (!winsys::make_folders(folder.string(), 0700)) {
    // Saved at once, since the logging call may change errno.
    const int error = errno;
    VEXO_PIPELINE_LOG_WARNING("Failed to create cache folder %s. Error code: %d Error message: %s\n", folder.c_str(),
                              error, std::strerror(error));
  }
  VEXO_PIPELINE_LOG_DEBUG("Cache folder is %s\n", folder.c_str());
  // Set even when the folder could not be created; the failure is only logged here and later
  // operations meet it themselves.
  folder_ = folder;
}

// Returns true only for a newly stored entry. An existing one is left as it is and gives false, so
// callers must not read false as the entry being absent.
bool simple_cache_manager::add(const std::string& key, std::istream& content) {
  util::writer_lock_guard guard(lock_);
  if (refused(key, "add")) return false;
  const fs::path entry = folder_ / key;
  try {
    boost::system::error_code error;
    // Links are not followed, so even a dangling link under this name counts as taken.
    const fs::file_status status = fs::symlink_status(entry, error);
    if (status.type() != fs::file_not_found) {
      if (error) {
        VEXO_PIPELINE_LOG_ERROR("Cannot add entry %s to local cache: %d: %s\n", key.c_str(), error.value(),
                                error.message().c_str());
      } else {
        VEXO_PIPELINE_LOG_INFO("Cache entry %s already exists, not overwriting.\n", key.c_str());
      }
      return false;
    }
    VEXO_PIPELINE_LOG_DEBUG("Adding entry %s to local cache.\n", entry.c_str());
    // Written whole under a temporary name and linked into place: a reader never sees a part.
    return util::platform::replace_file(entry, content, true);
  } catch (const std::runtime_error& failure) {
    VEXO_PIPELINE_LOG_ERROR("Failed to add cache entry %s: %s\n", key.c_str(), failure.what());
    return false;
  }
}

// Needs the writer lock although it looks like a read, because it changes the entry's time and the
// count of open streams. Returns null on a miss, a refused key or anything that is not a regular
// file.
std::unique_ptr<std::istream> simple_cache_manager::find(const std::string& key) {
  util::writer_lock_guard guard(lock_);
  if (refused(key, "find")) return nullptr;
  const fs::path entry = folder_ / key;
  boost::system::error_code error;
  const fs::file_status status = fs::symlink_status(entry, error);
  if (status.type() == fs::regular_file) {
    VEXO_PIPELINE_LOG_DEBUG("Returning stream to %s from local cache.\n", entry.c_str());
    // Makes age count from the last use. An entry added on day 0 and found on day 6 is two days
    // old to a prune on day 8. A failure here does not stop the entry from being returned.
    fs::last_write_time(entry, std::time(nullptr), error);
    if (error) {
      VEXO_PIPELINE_LOG_ERROR(
          "Could not update last write time for entry %s, this will likely result in the cached file being "
          "prematurely deleted: %d: %s\n",
          key.c_str(), error.value(), error.message().c_str());
    }
    return std::make_unique<returned_ifstream>(entry, shared_from_this());
  }
  if (status.type() == fs::file_not_found) {
    VEXO_PIPELINE_LOG_INFO("Entry %s doesn't exist in local cache.\n", key.c_str());
  } else {
    // A folder or a link of that name, or a status that could not be read.
    const int code = error ? error.value() : static_cast<int>(boost::system::errc::not_supported);
    VEXO_PIPELINE_LOG_ERROR("Cannot retrieve entry %s from local cache: %d: %s\n", key.c_str(), code,
                            (error ? error.message() : std::string("not a regular file")).c_str());
  }
  return nullptr;
}

// True means that the entry is not there afterwards, so an absent one is a success. Unlike prune,
// it does not wait for open streams.
bool simple_cache_manager::remove(const std::string& key) {
  util::writer_lock_guard guard(lock_);
  if (refused(key, "remove")) return false;
  const fs::path entry = folder_ / key;
  boost::system::error_code error;
  const fs::file_status status = fs::symlink_status(entry, error);
  if (status.type() == fs::file_not_found) {
    // The status call may report absence as an error, which would be taken for a failure below.
    error.clear();
  } else if (status.type() == fs::regular_file) {
    fs::remove(entry, error);
  } else {
    // Only the cache's own regular files go; a folder or link of that name stays.
    if (!error) error = boost::system::errc::make_error_code(boost::system::errc::not_supported);
  }
  if (error) {
    VEXO_PIPELINE_LOG_WARNING("Failed to remove local cache file %s. Error code: %d Error message: %s\n",
                              entry.c_str(), error.value(), error.message().c_str());
    return false;
  }
  VEXO_PIPELINE_LOG_DEBUG("Manually removed file %s from local cache.\n", entry.c_str());
  return true;
}

// Returns false when streams stay open or the walk itself fails, and true even if single files
// could not be deleted.
bool simple_cache_manager::prune() {
  util::writer_lock_guard guard(lock_);
  // No new stream can appear during the wait, because find needs the lock held here.
  if (!open_streams_.wait_for_zero_for(prune_wait_ms)) {
    VEXO_PIPELINE_LOG_WARNING("Files from the cache are still in use, cannot prune.\n");
    return false;
  }
  try {
    const std::time_t now = std::time(nullptr);
    for (fs::recursive_directory_iterator walk(folder_), end; walk != end; ++walk) {
      const fs::path& path = walk->path();
      // Folders and links are passed over, so empty subfolders remain.
      if (walk->symlink_status().type() != fs::regular_file) continue;
      const std::int64_t age = static_cast<std::int64_t>(now - fs::last_write_time(path));
      // With the limit of 604800 seconds, a file exactly that old stays and one of 604801 goes. A
      // time in the future gives a negative age and keeps the file.
      if (age <= maximum_age_) continue;
      boost::system::error_code error;
      // The error code form keeps one stubborn file from ending the walk, whereas an unreadable
      // time above throws and ends it.
      fs::remove(path, error);
      if (!error) {
        VEXO_PIPELINE_LOG_DEBUG("Pruned file %s from local cache.\n", path.c_str());
      } else {
        VEXO_PIPELINE_LOG_WARNING("Failed to remove old local cache file %s. Error code: %d Error message: %s\n",
                                  path.c_str(), error.value(), error.message().c_str());
      }
    }
  } catch (const fs::filesystem_error& failure) {
    VEXO_PIPELINE_LOG_WARNING("Failed to prune local cache files: %s\n", failure.what());
    return false;
  }
  VEXO_PIPELINE_LOG_DEBUG("Successfully pruned local cache.\n");
  return true;
}

}  // namespace vexo::pipeline
