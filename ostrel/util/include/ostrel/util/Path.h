#pragma once
// Path: a file-system path held as UTF-8 text, with its parts (drive, folder, name, extension,
// components), whether it is absolute, whether something exists there, and deleting and moving
// what is there. Free functions join paths, rebuild a path from components and convert
// separators. Both '\' and '/' separate everywhere; '\' is the one written. A drive path
// ("C:\x") lies under the machine root on this system, any other path is a Linux path.
// Threading: no shared state; any thread may call anything. Failures throw Exception.

#include <string>
#include <utility>
#include <vector>

namespace ostrel {
namespace util {

class Path {
 public:
  // What GetDrive gives for a path without a drive.
  static constexpr char NO_DRIVE = static_cast<char>(-1);

  explicit Path(std::string path_) : path(std::move(path_)) {}

  // The letter when the path starts with a letter and ':' (winsys::has_drive, the rule the
  // mapping into the machine root applies); else NO_DRIVE.
  char GetDrive() const;
  // True when a separator follows the drive (or starts a path without one): \x, /x, C:\x.
  bool IsAbsolute() const;
  // Appends the drive ("C:") when there is one, then every non-empty piece between
  // separators; true when the path is rooted (as IsAbsolute).
  bool GetComponents(std::vector<std::string>& components) const;
  // The full path with "." and ".." resolved (never above the root) and '\' separators; a
  // component holding a ':' (past a leading drive) that is left after resolving throws 123 as
  // MakePathFromComponents does. A
  // relative path counts from the current folder; a drive-relative one ("C:x") from the drive's
  // root, as there is no current folder per drive here.
  std::string MakeAbsolute() const;
  // The text before the last separator, with it when includeSeparator; empty without one.
  std::string GetDirectory(bool includeSeparator) const;
  // The text after the last separator; all of the path without one.
  std::string GetFullFileName() const;
  // GetFullFileName up to its last '.': a.tar.gz gives a.tar, .profile the empty text.
  std::string GetFileName() const;
  // The text after the last '.' of GetFullFileName (never of a folder name), with the '.' when
  // includeDot; empty when the name has no '.'.
  std::string GetExtension(bool includeDot) const;
  // The last component, also when the path ends with one separator: a\b and a\b\ give b.
  std::string GetLastComponent() const;
  // True when something (also a link, dangling or not) lies at the path. Never throws for a
  // missing path.
  bool Exists() const;

  // Deletes what lies at the path: a folder by Directory::Delete (recursive or not), a file or
  // a link (never its target) by File::Delete. Nothing there throws the system's error.
  void Delete(bool recursive) const;
  // Moves what lies at the path to `to`, replacing what is there: one atomic rename(2) where the
  // system allows it; a folder in the way, or a file where a folder goes, is first renamed aside
  // and deleted only once the move succeeded (put back when it failed). The same text does
  // nothing. A failed rename throws its errno with FormatCRTErrorCode.
  void Move(const Path& to) const;

  // The process's current folder (a Linux path).
  static std::string GetCurrDirectory();
  // "USERPROFILE" when set, else the Linux counterpart "HOME"; empty when neither is set.
  static std::string GetHomeDirectory();
  // $TMPDIR, else "/tmp/", ending with a separator.
  static std::string GetTempDirectory();
  static char GetNativePathSeparator() { return '\\'; }

  std::string path;
};

// Joins directory and name with a '\' unless one side is empty or brings a separator. A drive
// on name must be the directory's (compared without case) and is then dropped; a drive on name
// with a non-empty directory without one, or two different drives, throw -1 "Directory and name
// are from different drives: %s (%s)" with name first. An empty directory gives name unchanged.
std::string MakePath(const std::string& directory, const std::string& name);
// A leading drive component ("C:") starts the path, then '\' when rooted, then every further
// component joined by MakePath. A further component holding a ':' throws 123 (the name syntax
// error) with the component.
std::string MakePathFromComponents(const std::vector<std::string>& components, bool rooted);
// Copies with every '/' turned into '\' (the two are the same here), or '\' into '/'.
std::string ToWindowsPath(const std::string& path);
std::string ToNativePath(const std::string& path);
std::string ToUnixPath(const std::string& path);

}  // namespace util
}  // namespace ostrel
