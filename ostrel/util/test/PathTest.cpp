/*
 * Checks how Path takes path text apart, joins and normalises it, and how it finds files and
 * well-known folders. The split and join tables work on text alone and accept both separators and
 * an optional drive; later tests set environment variables or build files in a temporary folder.
 * Paths built from components use backslashes, while ToUnixPath gives forward slashes.
 */
#include "ostrel/util/Path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FileTestUtil.h"
#include "RunCommand.h"
#include "ostrel/util/Exception.h"

namespace ostrel {
namespace util {
namespace {

using test::EnvironmentGuard;
using test::ThrownBy;

// For C:\a\b.txt the directory is C:\a, the full file name b.txt, and the last dot parts b from
// txt. A drive without a separator after it is not split off: C:x stays whole as the file name,
// though GetDrive still answers C. After a trailing separator the file name is empty, while
// GetLastComponent goes back to the name before it, as y in /x/y/.
TEST(PathParts, SplitTable) {
  struct Case {
    const char* path;
    char drive;
    bool absolute;
    const char* directory;
    const char* directoryWithSeparator;
    const char* fullFileName;
    const char* fileName;
    const char* extension;
    const char* lastComponent;
  };
  const char none = Path::NO_DRIVE;
  const Case cases[] = {
      {"C:\\a\\b.txt", 'C', true, "C:\\a", "C:\\a\\", "b.txt", "b", "txt", "b.txt"},
      {"C:", 'C', false, "", "", "C:", "C:", "", "C:"},
      {"C:x", 'C', false, "", "", "C:x", "C:x", "", "C:x"},
      {"d:/x", 'd', true, "d:", "d:/", "x", "x", "", "x"},
      {"\\a", none, true, "", "\\", "a", "a", "", "a"},
      {"/x/y/", none, true, "/x/y", "/x/y/", "", "", "", "y"},
      {"a\\b\\", none, false, "a\\b", "a\\b\\", "", "", "", "b"},
      {"a", none, false, "", "", "a", "a", "", "a"},
      {"", none, false, "", "", "", "", "", ""},
      {"x/a.tar.gz", none, false, "x", "x/", "a.tar.gz", "a.tar", "gz", "a.tar.gz"},
      {".profile", none, false, "", "", ".profile", "", "profile", ".profile"},
      // The extension is the file name's: a '.' in a folder name is not one.
      {"dir.d\\file", none, false, "dir.d", "dir.d\\", "file", "file", "", "file"},
      {"a/b\\c.d", none, false, "a/b", "a/b\\", "c.d", "c", "d", "c.d"},
      // Only a letter makes a drive, as in the mapping into the machine root.
      {".:\\..\\etc", none, false, ".:\\..", ".:\\..\\", "etc", "etc", "", "etc"},
      {"1:\\x", none, false, "1:", "1:\\", "x", "x", "", "x"},
  };
  for (const Case& c : cases) {
    const Path path(c.path);
    EXPECT_EQ(path.GetDrive(), c.drive) << c.path;
    EXPECT_EQ(path.IsAbsolute(), c.absolute) << c.path;
    EXPECT_EQ(path.GetDirectory(false), c.directory) << c.path;
    EXPECT_EQ(path.GetDirectory(true), c.directoryWithSeparator) << c.path;
    EXPECT_EQ(path.GetFullFileName(), c.fullFileName) << c.path;
    EXPECT_EQ(path.GetFileName(), c.fileName) << c.path;
    EXPECT_EQ(path.GetExtension(false), c.extension) << c.path;
    // The dot is returned only with a non-empty extension, so a path without one gives an empty
    // string in both forms.
    const std::string dotted = *c.extension != '\0' ? std::string(".") + c.extension : "";
    EXPECT_EQ(path.GetExtension(true), dotted) << c.path;
    EXPECT_EQ(path.GetLastComponent(), c.lastComponent) << c.path;
  }
}

// Repeated and trailing separators yield no empty components. The return value says whether a
// separator stood at the root: C:a\b is not rooted, yet it is rebuilt as C:\a\b because a
// separator goes between the drive and the next component. For a lone drive the flag decides
// between C: and C:\.
TEST(PathParts, ComponentsAndRebuiltPaths) {
  struct Case {
    const char* path;
    std::vector<std::string> components;
    bool rooted;
    const char* rebuilt;
  };
  const Case cases[] = {
      {"C:/a//b/", {"C:", "a", "b"}, true, "C:\\a\\b"},
      {"C:a\\b", {"C:", "a", "b"}, false, "C:\\a\\b"},
      {"C:", {"C:"}, false, "C:"},
      {"C:\\", {"C:"}, true, "C:\\"},
      {"/usr/lib/", {"usr", "lib"}, true, "\\usr\\lib"},
      {"x\\\\y", {"x", "y"}, false, "x\\y"},
      {"", {}, false, ""},
      {"\\", {}, true, "\\"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> components{"kept"};
    EXPECT_EQ(Path(c.path).GetComponents(components), c.rooted) << c.path;
    // front and erase below need at least the seeded element.
    ASSERT_FALSE(components.empty());
    EXPECT_EQ(components.front(), "kept") << "components are appended";
    components.erase(components.begin());
    EXPECT_EQ(components, c.components) << c.path;
    EXPECT_EQ(MakePathFromComponents(components, c.rooted), c.rebuilt) << c.path;
  }
}

// A separator is added only when neither side brings one, and none is removed: C:/a/ with /b keeps
// both slashes. A name on the directory's own drive loses its drive, so C:\x with C:y gives
// C:\x\y.
TEST(PathJoin, MakePathTable) {
  struct Case {
    const char* directory;
    const char* name;
    const char* joined;
  };
  const Case cases[] = {
      {"C:\\a", "b", "C:\\a\\b"},
      {"C:/a/", "/b", "C:/a//b"},
      {"C:/a/", "b", "C:/a/b"},
      {"C:\\a", "\\b", "C:\\a\\b"},
      {"", "b", "b"},
      {"a", "", "a"},
      {"C:", "b", "C:\\b"},
      {"C:\\x", "C:y", "C:\\x\\y"},
      {"c:\\x", "C:y", "c:\\x\\y"},  // one drive, whatever its case
      {"", "C:y", "C:y"},            // nothing to join: the drive stays
      {"/srv", "a/b", "/srv\\a/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakePath(c.directory, c.name), c.joined) << c.directory << " + " << c.name;
  }
}

// A non-empty directory without a drive counts as a different one, so x with C:y throws instead of
// dropping C:.
TEST(PathJoin, ANameNeverLosesItsDrive) {
  struct Case {
    const char* directory;
    const char* name;
  };
  const Case cases[] = {{"C:\\x", "D:y"}, {"x", "C:y"}, {"\\srv", "C:\\y"}};
  for (const Case& c : cases) {
    const Exception e = ThrownBy([&c] { MakePath(c.directory, c.name); });
    EXPECT_EQ(e.errorCode, -1);
    EXPECT_EQ(e.message, std::string("Directory and name are from different drives: ") + c.name +
                             " (" + c.directory + ")");
  }
}

// A colon belongs to a leading drive only: a component holding one is refused (as Windows
// does), never joined as a drive-relative name that loses its drive.
TEST(PathJoin, AColonPastTheDriveIsRefused) {
  // In C:, a, C:, b the first C: is a proper drive and the second is the one refused.
  const std::vector<std::vector<std::string>> components = {
      {"x", "C:y"}, {"C:", "x", "C:.."}, {"C:", "a", "C:", "b"}, {"a:b"}, {"usr", "x:y"}};
  for (const auto& c : components) {
    EXPECT_EQ(ThrownBy([&c] { MakePathFromComponents(c, true); }).errorCode,
              static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::ERROR_INVALID_NAME))
        << c.back();
  }
  for (const char* path :
       {"C:\\x\\C:..\\y", "C:\\a\\C:\\b", ".:\\..\\..\\etc", "/a/b:c", "C:\\a\\b:c\\d"}) {
    EXPECT_EQ(ThrownBy([path] { Path(path).Exists(); }).errorCode,
              static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::ERROR_INVALID_NAME))
        << path;
    // Unless a ".." removes it first, as in ".:\..".
    if (std::string(path).find(".:") != 0) {
      EXPECT_EQ(ThrownBy([path] { Path(path).MakeAbsolute(); }).errorCode,
                static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::ERROR_INVALID_NAME))
          << path;
    }
  }
}

TEST(PathJoin, SeparatorConversions) {
  EXPECT_EQ(ToWindowsPath("a/b\\c/"), "a\\b\\c\\");
  EXPECT_EQ(ToNativePath("a/b\\c/"), "a\\b\\c\\");
  EXPECT_EQ(ToUnixPath("C:\\a/b\\"), "C:/a/b/");
  EXPECT_EQ(Path::GetNativePathSeparator(), '\\');
}

TEST(PathAbsolute, DotsResolveAndStopAtTheRoot) {
  // MakeAbsolute answers with backslashes, so the expected current folder is converted first.
  const std::string cwd = ToWindowsPath(Path::GetCurrDirectory());
  struct Case {
    std::string path;
    std::string absolute;
  };
  // In /a/b/../../.. there are three steps up for two names; the third stops at the root and
  // leaves a lone separator.
  const Case cases[] = {
      {"C:/a/./b/../c", "C:\\a\\c"},
      {"C:\\..\\x", "C:\\x"},
      {"C:x", "C:\\x"},
      {"/a/b/../../..", "\\"},
      {"x/./y", MakePath(cwd, "x\\y")},
      {".:\\..\\x", MakePath(cwd, "x")},  // not a drive: relative
      {".", cwd},
  };
  for (const Case& c : cases) EXPECT_EQ(Path(c.path).MakeAbsolute(), c.absolute) << c.path;
}

TEST(PathFolders, CurrentHomeAndTemporary) {
  // pwd ends its output with a newline, and -P makes it print the path with links resolved.
  EXPECT_EQ(Path::GetCurrDirectory() + "\n", test::RunCommand("pwd -P").out);

  EnvironmentGuard profile("USERPROFILE");
  EnvironmentGuard home("HOME");
  EnvironmentGuard tmp("TMPDIR");
  setenv("HOME", "/home/h", 1);
  unsetenv("USERPROFILE");
  EXPECT_EQ(Path::GetHomeDirectory(), "/home/h");
  // With both variables set, USERPROFILE wins over HOME.
  setenv("USERPROFILE", "C:\\Users\\u", 1);
  EXPECT_EQ(Path::GetHomeDirectory(), "C:\\Users\\u");
  unsetenv("USERPROFILE");
  unsetenv("HOME");
  EXPECT_EQ(Path::GetHomeDirectory(), "");

  unsetenv("TMPDIR");
  EXPECT_EQ(Path::GetTempDirectory(), "/tmp/");
  // A separator is added when TMPDIR has none at its end, and not doubled when it has one.
  setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(Path::GetTempDirectory(), "/var/tmp/");
  setenv("TMPDIR", "/var/tmp/", 1);
  EXPECT_EQ(Path::GetTempDirectory(), "/var/tmp/");
}

TEST(PathExists, FilesFoldersLinksAndDrives) {
  test::TempFolder folder;
  test::WriteBytes(folder / "f", "x");
  // This folder serves as drive C: the path C:\on-drive.txt is found as C/on-drive.txt here, for a
  // small c as well. There is no folder D, so the same name on D: does not exist.
  ASSERT_EQ(mkdir((folder / "C").c_str(), 0700), 0);
  test::WriteBytes(folder / "C/on-drive.txt", "x");
  ASSERT_EQ(symlink("missing-target", (folder / "dangling").c_str()), 0);

  EXPECT_TRUE(Path(folder.Path()).Exists());
  EXPECT_TRUE(Path(folder / "f").Exists());
  EXPECT_TRUE(Path(ToWindowsPath(folder / "f")).Exists());
  EXPECT_TRUE(Path(folder / "dangling").Exists());  // the link itself is there
  EXPECT_FALSE(Path(folder / "missing").Exists());
  EXPECT_FALSE(Path("").Exists());
  EXPECT_TRUE(Path("C:\\on-drive.txt").Exists());
  EXPECT_TRUE(Path("c:/on-drive.txt").Exists());
  EXPECT_FALSE(Path("D:\\on-drive.txt").Exists());
}

// The explicit length 7 keeps the NUL and what follows: four characters of /tmp, the NUL and /x.
TEST(PathExists, MalformedTextIsRefused) {
  EXPECT_EQ(ThrownBy([] { Path("bad\xff").Exists(); }).errorCode,
            static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::ERROR_NO_UNICODE_TRANSLATION));
  // A NUL would cut the name the system sees.
  EXPECT_EQ(ThrownBy([] { Path(std::string("/tmp\0/x", 7)).Exists(); }).errorCode,
            static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::ERROR_INVALID_NAME));
}

}  // namespace
}  // namespace util
}  // namespace ostrel
