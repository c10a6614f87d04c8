#pragma once
// The seam between the library's UTF-8, Windows-form paths and the Linux file system, shared by
// Path, File, Directory and ChildProcess: text checks, path conversion, the attribute bits,
// dates and identity of an object as Windows reports them, dot-component resolution and the
// link-safe tree removal.
// Private to the library; the functions keep no state and any thread may call them.

#include <string>
#include <vector>

#include "ostrel/util/Exception.h"
#include "ostrel/util/Types.h"

// Throws the system error code with the path in parentheses after its text, from the call site.
#define OSTREL_UTIL_THROW_PATH_ERROR(errorCode, path) \
  OSTREL_UTIL_THROW_ERROR_CODE_AND_MESSAGE(errorCode, " (%s)", (path).c_str())

namespace ostrel {
namespace util {

struct GUID;

namespace detail {

// Modes of what the library creates, whatever the umask: read-only for others.
constexpr ui32 CREATED_FILE_MODE = 0644;
constexpr ui32 CREATED_FOLDER_MODE = 0755;

// Text that crosses to the system must be whole and well-formed: ill-formed UTF-8 throws 1113
// (as the strict UTF-16 conversion does), then a NUL byte inside throws zeroCode.
void CheckSystemText(const std::string& text, OSTREL_UTIL_ERROR_CODE zeroCode);

// The Linux path of a UTF-8 path: checked as above with 123 for a NUL byte, and 123 with the
// path for a ':' anywhere but in a leading drive (as Windows refuses a colon in a name); a path
// with a drive ("C:\x") lies under the machine root, any other one only has its backslashes
// turned into slashes.
std::string SystemPath(const std::string& path);

// True for a separator of either kind.
inline bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// True for a drive component: a letter followed by ':' (winsys::has_drive).
bool IsDriveComponent(const std::string& component);

// Drops "." components and lets each ".." remove the component before it; a leading drive
// component is never removed. False when a ".." found nothing to remove (it is then skipped).
bool ResolveDotComponents(std::vector<std::string>& components);

// What the system tells of one object, not following a link, in the Windows listing's terms.
struct FileInfo {
  ui32 attributes = 0;
  i64 creationDate = -1;  // seconds since 1970
  i64 lastAccessedDate = -1;
  i64 lastModifiedDate = -1;
  ui64 size = 0;  // 0 for folders and links, as the Windows listing gives them
};

// Fills info for name relative to the folder descriptor dirFd (AT_FDCWD for the current
// folder). Returns 0, or the errno of the failed call. Never throws.
int GetFileInfo(int dirFd, const char* name, FileInfo& info) noexcept;

// The FileInfo of what lies at path (mapped by SystemPath); a failure throws the system error
// with the path in parentheses.
FileInfo GetPathInfo(const std::string& path);

// The identity File::GetId gives the file numbered index on device.
GUID FileId(ui64 device, ui64 index);

// Removes what lies at systemPath without following any symbolic link: a folder with everything
// below it, anything else (file, link, socket, FIFO) by unlinking. Failures throw the system
// error with displayPath, or the path below it that failed, in parentheses.
void RemoveTree(const std::string& systemPath, const std::string& displayPath);

// Removes everything below the folder at systemPath, which must not be a link (ELOOP
// otherwise); the folder itself stays. Failures throw as RemoveTree does.
void RemoveFolderContents(const std::string& systemPath, const std::string& displayPath);

}  // namespace detail
}  // namespace util
}  // namespace ostrel
