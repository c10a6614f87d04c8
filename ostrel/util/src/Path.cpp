// Paths: splitting and joining in Windows form, and the file-system questions and actions on
// what lies at a path.

#include "ostrel/util/Path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "FileSystem.h"
#include "ostrel/util/Directory.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/File.h"
#include "ostrel/util/GUID.h"
#include "ostrel/util/StringUtils.h"
#include "ostrel/util/WindowsUtils.h"
#include "winsys/errors.h"
#include "winsys/machine_root.h"

namespace ostrel {
namespace util {
namespace {

char DriveOf(const std::string& text) {
  // The letter keeps the case it was written in; SameDrive is what ignores case.
  return winsys::has_drive(text) ? text[0] : Path::NO_DRIVE;
}

std::size_t FindLastSeparator(const std::string& text) { return text.find_last_of("\\/"); }

std::string ReplaceAll(std::string text, char from, char to) {
  for (char& c : text) {
    if (c == from) c = to;
  }
  return text;
}

bool SameDrive(char a, char b) {
  // toupper is undefined for negative values, which a plain char can hold, hence the casts.
  return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
}

// Whether a failed rename(2) found something in its way at the target that another rename can
// move aside: a folder that is not empty, or a file where a folder goes and the reverse.
bool TargetInTheWay(int error) {
  return error == ENOTEMPTY || error == EEXIST || error == EISDIR || error == ENOTDIR;
}

[[noreturn]] void ThrowRenameError(int error) {
  OSTREL_UTIL_THROW(error, FormatCRTErrorCode(error));
}

}  // namespace

char Path::GetDrive() const { return DriveOf(path); }

// A drive alone does not make a path absolute: "C:\x" and "\x" are, "C:x" and "C:" are not.
bool Path::IsAbsolute() const {
  const std::size_t start = GetDrive() == NO_DRIVE ? 0 : 2;
  return start < path.size() && detail::IsSeparator(path[start]);
}

// Appends to components without clearing it, and returns whether a separator follows the optional
// drive, which the components themselves no longer show. "C:\a\\b" gives "C:", "a", "b" and true;
// "C:a" gives "C:", "a" and false.
bool Path::GetComponents(std::vector<std::string>& components) const {
  std::size_t start = 0;
  if (GetDrive() != NO_DRIVE) {
    components.push_back(path.substr(0, 2));
    start = 2;
  }
  const bool rooted = start < path.size() && detail::IsSeparator(path[start]);
  while (start < path.size()) {
    std::size_t end = start;
    while (end < path.size() && !detail::IsSeparator(path[end])) ++end;
    if (end > start) components.push_back(path.substr(start, end - start));
    // Steps over the separator; after the last component this is size() + 1, which still ends the
    // loop.
    start = end + 1;
  }
  return rooted;
}

// Only a path with neither drive nor root is joined to the current directory. "C:x" is taken from
// the root of its drive and becomes "C:\x"; "\x" gets no drive.
std::string Path::MakeAbsolute() const {
  std::vector<std::string> components;
  if (GetDrive() == NO_DRIVE && !IsAbsolute()) {
    Path(MakePath(GetCurrDirectory(), path)).GetComponents(components);
  } else {
    GetComponents(components);
  }
  // As the system does, ".." stops at the root.
  detail::ResolveDotComponents(components);
  return MakePathFromComponents(components, true);
}

// Without the separator the root is lost: "\x" gives an empty string, just like "x", while
// includeSeparator gives "\".
std::string Path::GetDirectory(bool includeSeparator) const {
  const std::size_t separator = FindLastSeparator(path);
  if (separator == std::string::npos) return std::string();
  return path.substr(0, includeSeparator ? separator + 1 : separator);
}

std::string Path::GetFullFileName() const {
  const std::size_t separator = FindLastSeparator(path);
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

// Cuts at the last dot: "a.tar.gz" gives "a.tar", and ".rc" gives an empty name.
std::string Path::GetFileName() const {
  const std::string name = GetFullFileName();
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// Searches the file name alone, so a dot in a folder's name does not count. "a." gives "." with
// the dot and an empty string without it.
std::string Path::GetExtension(bool includeDot) const {
  const std::string name = GetFullFileName();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return std::string();
  return name.substr(includeDot ? dot : dot + 1);
}

// Unlike GetFullFileName, which gives an empty string for "a\b\", this drops the closing separator
// first and gives "b".
std::string Path::GetLastComponent() const {
  std::string trimmed = path;
  if (!trimmed.empty() && detail::IsSeparator(trimmed.back())) trimmed.pop_back();
  return Path(trimmed).GetFullFileName();
}

bool Path::Exists() const {
  struct stat info;
  // lstat does not follow links, so a link whose target is gone still exists here. Any failure
  // reads as false, a folder that may not be searched included.
  return lstat(detail::SystemPath(path).c_str(), &info) == 0;
}

// The entry's type picks the call, and recursive matters for folders only. Links take the file
// branch.
void Path::Delete(bool recursive) const {
  const Directory::Entry entry(path);
  switch (entry.type) {
    case Directory::Entry::FolderType: Directory::Delete(path, recursive); break;
    case Directory::Entry::FileType:
    case Directory::Entry::LinkType: File::Delete(path); break;
    default: OSTREL_UTIL_THROW_MESSAGE("Unknown path type: %s", path.c_str());
  }
}

void Path::Move(const Path& to) const {
  if (path == to.path) return;
  const std::string from = detail::SystemPath(path);
  std::string target = detail::SystemPath(to.path);
  // rename(2) replaces a file or an empty folder atomically: the target is never lost.
  if (rename(from.c_str(), target.c_str()) == 0) return;
  // Saved at once, since the lstat below may overwrite errno.
  const int error = errno;
  struct stat info;
  if (!TargetInTheWay(error) || lstat(target.c_str(), &info) != 0) ThrowRenameError(error);

  // Something the rename cannot replace: move it aside in its own folder, move, then delete it.
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  // A sibling of the target stays on the same file system, which rename needs. The slashes had to
  // go first: "dir/" plus the suffix would name something inside the target itself.
  const std::string aside = target + ".~" + GUID::FromRandom().ToString();
  if (rename(target.c_str(), aside.c_str()) != 0) ThrowRenameError(errno);
  if (rename(from.c_str(), target.c_str()) != 0) {
    const int moveError = errno;
    // Tries to put the old target back; the caller gets the error of the move, saved above before
    // this call can change errno.
    rename(aside.c_str(), target.c_str());
    ThrowRenameError(moveError);
  }
  // The old target is deleted last, once the new one is in place, so a failure here does not undo
  // the move.
  detail::RemoveTree(aside, aside);
}

std::string Path::GetCurrDirectory() {
  std::string buffer(256, '\0');
  // ERANGE means the buffer is too short: it doubles, 256, 512, 1024 and so on, until the path and
  // its terminator fit.
  while (getcwd(&buffer[0], buffer.size()) == nullptr) {
    const int error = errno;
    if (error != ERANGE) OSTREL_UTIL_THROW(error, FormatCRTErrorCode(error));
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(buffer.find('\0'));
  return buffer;
}

std::string Path::GetHomeDirectory() {
  const std::string profile = GetEnvironmentVariableA("USERPROFILE");
  return profile.empty() ? GetEnvironmentVariableA("HOME") : profile;
}

// The result ends in a separator on both ways out, so a name can be appended directly.
std::string Path::GetTempDirectory() {
  std::string folder = GetEnvironmentVariableA("TMPDIR");
  if (folder.empty()) return "/tmp/";
  if (!detail::IsSeparator(folder.back())) folder += '/';
  return folder;
}

// Joins with one backslash where neither side has a separator. "C:\a" and "c:b" give "C:\a\b"; an
// empty directory returns the name whole, drive included; "D:\a" or "a" with "C:b" throws.
std::string MakePath(const std::string& directory, const std::string& name) {
  const char directoryDrive = DriveOf(directory);
  const char nameDrive = DriveOf(name);
  std::size_t nameStart = 0;
  if (nameDrive != Path::NO_DRIVE) {
    // Dropping the name's drive is only right when the directory names the same one.
    const bool sameDrive = directoryDrive == Path::NO_DRIVE
                               ? directory.empty()
                               : SameDrive(directoryDrive, nameDrive);
    if (!sameDrive) {
      OSTREL_UTIL_THROW_MESSAGE("Directory and name are from different drives: %s (%s)",
                                name.c_str(), directory.c_str());
    }
    if (directoryDrive != Path::NO_DRIVE) nameStart = 2;
  }
  std::string result = directory;
  // An empty remainder adds no separator: "a" joined with "" stays "a".
  if (!directory.empty() && !detail::IsSeparator(directory.back()) && nameStart < name.size() &&
      !detail::IsSeparator(name[nameStart])) {
    result += '\\';
  }
  result.append(name, nameStart, std::string::npos);
  return result;
}

std::string MakePathFromComponents(const std::vector<std::string>& components, bool rooted) {
  std::string result;
  std::size_t first = 0;
  // The drive is taken out here because the loop below rejects any component with a colon. "C:",
  // "a", "b" with rooted set gives "C:\a\b".
  if (!components.empty() && detail::IsDriveComponent(components[0])) {
    result = components[0];
    first = 1;
  }
  if (rooted) result += '\\';
  for (std::size_t i = first; i < components.size(); ++i) {
    // MakePath would take "C:x" as drive-relative and drop its drive; a colon is never part of
    // a name.
    if (components[i].find(':') != std::string::npos) {
      OSTREL_UTIL_THROW_PATH_ERROR(winsys::ERROR_INVALID_NAME, components[i]);
    }
    result = MakePath(result, components[i]);
  }
  return result;
}

std::string ToWindowsPath(const std::string& path) { return ReplaceAll(path, '/', '\\'); }

// Native means the backslash form here; the system calls above get their paths from
// detail::SystemPath instead.
std::string ToNativePath(const std::string& path) { return ToWindowsPath(path); }

std::string ToUnixPath(const std::string& path) { return ReplaceAll(path, '\\', '/'); }

}  // namespace util
}  // namespace ostrel
