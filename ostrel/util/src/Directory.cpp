// Folder listings, and creating and deleting folders.

#include "ostrel/util/Directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "FileSystem.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/LoggerMgr.h"
#include "ostrel/util/Path.h"
#include "winsys/security_attributes.h"

namespace ostrel {
namespace util {
namespace {

void FillEntry(const std::string& name, const detail::FileInfo& info, Directory::Entry& entry) {
  entry.fileSystem = Directory::Entry::WindowsFileSystem;
  entry.type = Directory::Entry::TypeFromAttributes(info.attributes);
  entry.name = name;
  entry.attributes = info.attributes;
  entry.creationDate = info.creationDate;
  entry.lastAccessedDate = info.lastAccessedDate;
  entry.lastModifiedDate = info.lastModifiedDate;
  entry.size = info.size;
}

}  // namespace

Directory::Directory(const std::string& path_) : path(path_) {
  detail::FileInfo info;
  const int error = detail::GetFileInfo(AT_FDCWD, detail::SystemPath(path).c_str(), info);
  if (error != 0) OSTREL_UTIL_THROW_PATH_ERROR(winsys::error_from_errno(error), path);
  attributes = info.attributes;
  creationDate = info.creationDate;
  lastAccessedDate = info.lastAccessedDate;
  lastModifiedDate = info.lastModifiedDate;
}

Directory::~Directory() {
  try {
    Close();
  }
  OSTREL_UTIL_CATCH_AND_LOG
}

void Directory::Close() {
  if (findHandle == nullptr) return;
  DIR* const closing = findHandle;
  findHandle = nullptr;
  if (closedir(closing) != 0) OSTREL_UTIL_THROW_ERROR_CODE(OSTREL_UTIL_OS_ERROR_CODE);
}

bool Directory::GetFirstEntry(Entry& entry) {
  Close();
  findHandle = opendir(detail::SystemPath(path).c_str());
  if (findHandle == nullptr) {
    // A folder that is gone is the system's path error, as the search reports it.
    const OSTREL_UTIL_ERROR_CODE code =
        errno == ENOENT ? static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::ERROR_PATH_NOT_FOUND)
                         : OSTREL_UTIL_OS_ERROR_CODE;
    OSTREL_UTIL_THROW_ERROR_CODE(code);
  }
  return ReadEntry(entry);
}

bool Directory::GetNextEntry(Entry& entry) {
  if (findHandle == nullptr) return false;
  return ReadEntry(entry);
}

bool Directory::ReadEntry(Entry& entry) {
  for (;;) {
    errno = 0;
    const dirent* record = readdir(findHandle);
    if (record == nullptr) {
      if (errno != 0) OSTREL_UTIL_THROW_ERROR_CODE(OSTREL_UTIL_OS_ERROR_CODE);
      return false;
    }
    detail::FileInfo info;
    const int error = detail::GetFileInfo(dirfd(findHandle), record->d_name, info);
    if (error == ENOENT) continue;
    if (error != 0) OSTREL_UTIL_THROW_ERROR_CODE(winsys::error_from_errno(error));
    FillEntry(record->d_name, info, entry);
    return true;
  }
}

void Directory::Create(const std::string& path, bool createAncestry,
                       const winsys::security_attributes* securityAttributes) {
  if (Path(path).Exists()) return;
  const mode_t mode = securityAttributes != nullptr ? securityAttributes->mode
                                                    : detail::CREATED_FOLDER_MODE;
  if (!createAncestry) {
    if (mkdir(detail::SystemPath(path).c_str(), mode) != 0) {
      OSTREL_UTIL_THROW_PATH_ERROR(OSTREL_UTIL_OS_ERROR_CODE, path);
    }
    return;
  }
  const Path given(path);
  std::vector<std::string> components;
  (given.IsAbsolute() ? given : Path(MakePath(Path::GetCurrDirectory(), path)))
      .GetComponents(components);
  if (!detail::ResolveDotComponents(components)) {
    OSTREL_UTIL_THROW_MESSAGE("Invalid path: %s", path.c_str());
  }
  std::vector<std::string> kept;
  for (const std::string& component : components) {
    kept.push_back(component);
    const std::string folder = MakePathFromComponents(kept, true);
    if (Path(folder).Exists()) continue;
    if (mkdir(detail::SystemPath(folder).c_str(), mode) != 0) {
      OSTREL_UTIL_THROW_PATH_ERROR(OSTREL_UTIL_OS_ERROR_CODE, folder);
    }
  }
}

void Directory::Delete(const std::string& path, bool recursive) {
  const std::string systemPath = detail::SystemPath(path);
  if (recursive) detail::RemoveFolderContents(systemPath, path);
  if (rmdir(systemPath.c_str()) != 0) OSTREL_UTIL_THROW_PATH_ERROR(OSTREL_UTIL_OS_ERROR_CODE, path);
}

}  // namespace util
}  // namespace ostrel
