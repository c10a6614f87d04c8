// The library's seam to the Linux file system: path conversion, Windows attribute bits from
// statx, and tree removal through folder descriptors, so that no link is ever followed.

#include "FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "ostrel/util/File.h"
#include "ostrel/util/GUID.h"
#include "ostrel/util/Path.h"
#include "ostrel/util/WindowsUtils.h"
#include "winsys/machine_root.h"

namespace ostrel {
namespace util {
namespace detail {
namespace {

struct FolderCloser {
  void operator()(DIR* folder) const { closedir(folder); }
};
using FolderPtr = std::unique_ptr<DIR, FolderCloser>;

// Opens the folder name below dirFd for listing, refusing a link.
int OpenFolder(int dirFd, const char* name) {
  int opened;
  do {
    opened = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  return opened;
}

// Removes everything below the open folder (the descriptor is taken over), depth first.
void RemoveContents(int folderFd, const std::string& displayPath) {
  FolderPtr folder(fdopendir(folderFd));
  if (!folder) {
    const OSTREL_UTIL_ERROR_CODE code = OSTREL_UTIL_OS_ERROR_CODE;
    close(folderFd);
    OSTREL_UTIL_THROW_PATH_ERROR(code, displayPath);
  }
  // The names are read first: removing entries while reading a folder may skip some.
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* record = readdir(folder.get());
    if (record == nullptr) {
      if (errno != 0) OSTREL_UTIL_THROW_PATH_ERROR(OSTREL_UTIL_OS_ERROR_CODE, displayPath);
      break;
    }
    const std::string name = record->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int fd = dirfd(folder.get());
  for (const std::string& name : names) {
    const std::string entryPath = MakePath(displayPath, name);
    struct stat info;
    if (fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      OSTREL_UTIL_THROW_PATH_ERROR(OSTREL_UTIL_OS_ERROR_CODE, entryPath);
    }
    if (S_ISDIR(info.st_mode)) {
      // O_NOFOLLOW: a folder swapped for a link meanwhile fails instead of being entered.
      const int child = OpenFolder(fd, name.c_str());
      if (child < 0) OSTREL_UTIL_THROW_PATH_ERROR(OSTREL_UTIL_OS_ERROR_CODE, entryPath);
      RemoveContents(child, entryPath);
    }
    if (unlinkat(fd, name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0) {
      OSTREL_UTIL_THROW_PATH_ERROR(OSTREL_UTIL_OS_ERROR_CODE, entryPath);
    }
  }
}

}  // namespace

void CheckSystemText(const std::string& text, OSTREL_UTIL_ERROR_CODE zeroCode) {
  // The strict conversion is the check every wide system call made of the text.
  MultiByteToUTF16(CP_UTF8, text.data(), text.size(), MB_ERR_INVALID_CHARS);
  if (text.find('\0') != std::string::npos) OSTREL_UTIL_THROW_ERROR_CODE(zeroCode);
}

std::string SystemPath(const std::string& path) {
  CheckSystemText(path, winsys::ERROR_INVALID_NAME);
  if (path.find(':', winsys::has_drive(path) ? 2 : 0) != std::string::npos) {
    OSTREL_UTIL_THROW_PATH_ERROR(winsys::ERROR_INVALID_NAME, path);
  }
  return winsys::native_path(path);
}

bool IsDriveComponent(const std::string& component) {
  return component.size() == 2 && winsys::has_drive(component);
}

bool ResolveDotComponents(std::vector<std::string>& components) {
  const std::size_t fixed = !components.empty() && IsDriveComponent(components[0]) ? 1 : 0;
  std::vector<std::string> kept(components.begin(), components.begin() + fixed);
  bool resolved = true;
  for (std::size_t i = fixed; i < components.size(); ++i) {
    if (components[i] == ".") continue;
    if (components[i] == "..") {
      if (kept.size() > fixed) {
        kept.pop_back();
      } else {
        resolved = false;
      }
      continue;
    }
    kept.push_back(components[i]);
  }
  components.swap(kept);
  return resolved;
}

int GetFileInfo(int dirFd, const char* name, FileInfo& info) noexcept {
  struct statx status;
  if (statx(dirFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
            STATX_BASIC_STATS | STATX_BTIME, &status) != 0) {
    return errno;
  }
  const bool link = S_ISLNK(status.stx_mode);
  const bool folder = S_ISDIR(status.stx_mode);
  const bool readOnly = !link && (status.stx_mode & 0222) == 0;
  // Sockets, FIFOs and devices are files to the listing, so that they can be deleted as such.
  if (link) {
    info.attributes = FILE_ATTRIBUTE_REPARSE_POINT;
  } else if (folder) {
    info.attributes = FILE_ATTRIBUTE_DIRECTORY | (readOnly ? FILE_ATTRIBUTE_READONLY : 0);
  } else {
    info.attributes = readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  }
  // The birth time where the file system keeps one, else the earliest time it does keep.
  info.creationDate = (status.stx_mask & STATX_BTIME) != 0 ? status.stx_btime.tv_sec
                                                           : status.stx_ctime.tv_sec;
  info.lastAccessedDate = status.stx_atime.tv_sec;
  info.lastModifiedDate = status.stx_mtime.tv_sec;
  info.size = link || folder ? 0 : status.stx_size;
  return 0;
}

FileInfo GetPathInfo(const std::string& path) {
  FileInfo info;
  const int error = GetFileInfo(AT_FDCWD, SystemPath(path).c_str(), info);
  if (error != 0) OSTREL_UTIL_THROW_PATH_ERROR(winsys::error_from_errno(error), path);
  return info;
}

GUID FileId(ui64 device, ui64 index) {
  const ui32 words[4] = {static_cast<ui32>(device >> 32), static_cast<ui32>(device),
                         static_cast<ui32>(index >> 32), static_cast<ui32>(index)};
  GUID id;
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t byte = 0; byte < 4; ++byte) {
      id.data[4 * i + byte] = static_cast<ui8>(words[i] >> (8 * byte));
    }
  }
  return id;
}

void RemoveTree(const std::string& systemPath, const std::string& displayPath) {
  struct stat info;
  if (lstat(systemPath.c_str(), &info) != 0) {
    OSTREL_UTIL_THROW_PATH_ERROR(OSTREL_UTIL_OS_ERROR_CODE, displayPath);
  }
  if (S_ISDIR(info.st_mode)) {
    RemoveFolderContents(systemPath, displayPath);
    if (rmdir(systemPath.c_str()) != 0) {
      OSTREL_UTIL_THROW_PATH_ERROR(OSTREL_UTIL_OS_ERROR_CODE, displayPath);
    }
  } else if (unlink(systemPath.c_str()) != 0) {
    OSTREL_UTIL_THROW_PATH_ERROR(OSTREL_UTIL_OS_ERROR_CODE, displayPath);
  }
}

void RemoveFolderContents(const std::string& systemPath, const std::string& displayPath) {
  const int folder = OpenFolder(AT_FDCWD, systemPath.c_str());
  if (folder < 0) OSTREL_UTIL_THROW_PATH_ERROR(OSTREL_UTIL_OS_ERROR_CODE, displayPath);
  RemoveContents(folder, displayPath);
}

}  // namespace detail
}  // namespace util
}  // namespace ostrel
