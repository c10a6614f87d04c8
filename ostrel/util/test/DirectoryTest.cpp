/*
 * Runs folder listing, creation and deletion on real temporary folders and judges the outcome
 * mostly through plain system calls and small test helpers. A typical test builds a tree with
 * mkdir, symlink or mkfifo, makes a Directory call, then compares error codes, messages, modes and
 * the names left on disk. Paths such as C:\x are expected at C/x below the machine root, which is
 * the temporary folder itself wherever TempFolder is used. Listing needs an order of calls:
 * GetFirstEntry starts it, GetNextEntry continues until it returns false, and Close ends it.
 */
#include "ostrel/util/Directory.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FileTestUtil.h"
#include "RunCommand.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/File.h"
#include "ostrel/util/Path.h"
#include "winsys/security_attributes.h"

namespace ostrel {
namespace util {
namespace {

using test::Exists;
using test::NamesIn;
using test::PathErrorText;
using test::ThrownBy;
using test::WriteBytes;

// Runs the test from another current folder, restored at the end.
class CurrentFolderGuard {
 public:
  // The old folder is read in the initializer, before chdir runs, so the destructor knows where to
  // return.
  explicit CurrentFolderGuard(const std::string& folder) : old(Path::GetCurrDirectory()) {
    EXPECT_EQ(chdir(folder.c_str()), 0);
  }
  // The current folder belongs to the whole process: without this step later tests would resolve
  // relative paths from the folder entered here.
  ~CurrentFolderGuard() { EXPECT_EQ(chdir(old.c_str()), 0); }

 private:
  std::string old;
};

// A socket file bound at path (closed again; the file stays).
void MakeSocketFile(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_GE(fd, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // Strictly less, because the copy below takes path.size() + 1 bytes: the closing zero must fit
  // too.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // bind alone creates the file, so the socket never has to listen or accept.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

// Something worth keeping outside the tree a test deletes.
void MakeOutsideFolder(const std::string& outside) {
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  WriteBytes(outside + "/keep.txt", "keep");
  ASSERT_EQ(mkdir((outside + "/sub").c_str(), 0700), 0);
  WriteBytes(outside + "/sub/keep2.txt", "keep2");
}

// The two files lie at different depths: a delete that followed a link to the folder would lose
// both, one that followed a link to its sub folder only keep2.txt.
void ExpectOutsideFolderWhole(const std::string& outside) {
  EXPECT_EQ(test::ReadBytes(outside + "/keep.txt"), "keep");
  EXPECT_EQ(test::ReadBytes(outside + "/sub/keep2.txt"), "keep2");
}

// Puts one entry of each kind in a folder and requires the listing to match the table exactly, in
// whatever order the system returns it.
TEST(DirectoryListing, EntriesAsTheSystemListsThem) {
  test::TempFolder folder;
  const std::string dir = folder / "dir";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  WriteBytes(dir + "/file.txt", "12345");
  WriteBytes(dir + "/readonly", "r");
  // Without write permission the entry is expected to carry READONLY in place of NORMAL, not in
  // addition to it.
  ASSERT_EQ(chmod((dir + "/readonly").c_str(), 0444), 0);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  // The target is never created, so the entry must be described without following the link. Its
  // size is expected as 0, although lstat would give the length of the target text.
  ASSERT_EQ(symlink((folder / "elsewhere").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);

  Directory directory(dir);
  EXPECT_EQ(directory.GetAttributes(), FILE_ATTRIBUTE_DIRECTORY);
  struct stat info;
  ASSERT_EQ(stat(dir.c_str(), &info), 0);
  // Adding entries changes the folder's own modification time, so the folder is filled before the
  // Directory is constructed and not touched afterwards. The comparison is in whole seconds.
  EXPECT_EQ(directory.GetLastModifiedDate(), info.st_mtim.tv_sec);

  struct Expected {
    ui8 type;
    ui32 attributes;
    ui64 size;
  };
  // Keyed by name because the order of a listing is not fixed. Only the plain files have a size: 5
  // for "12345" and 1 for "r"; folders, the link and the fifo count as 0.
  const std::map<std::string, Expected> expected = {
      {".", {Directory::Entry::FolderType, FILE_ATTRIBUTE_DIRECTORY, 0}},
      {"..", {Directory::Entry::FolderType, FILE_ATTRIBUTE_DIRECTORY, 0}},
      {"file.txt", {Directory::Entry::FileType, FILE_ATTRIBUTE_NORMAL, 5}},
      {"readonly", {Directory::Entry::FileType, FILE_ATTRIBUTE_READONLY, 1}},
      {"sub", {Directory::Entry::FolderType, FILE_ATTRIBUTE_DIRECTORY, 0}},
      {"link", {Directory::Entry::LinkType, FILE_ATTRIBUTE_REPARSE_POINT, 0}},
      {"fifo", {Directory::Entry::FileType, FILE_ATTRIBUTE_NORMAL, 0}},
  };
  std::set<std::string> seen;
  Directory::Entry entry;
  for (bool more = directory.GetFirstEntry(entry); more; more = directory.GetNextEntry(entry)) {
    SCOPED_TRACE(entry.name);
    // insert reports false for a name already seen, so a listing that repeats itself stops here
    // instead of looping on.
    ASSERT_TRUE(seen.insert(entry.name).second);
    const auto found = expected.find(entry.name);
    // Has to be an ASSERT, since the checks below dereference found.
    ASSERT_NE(found, expected.end());
    EXPECT_EQ(entry.fileSystem, Directory::Entry::WindowsFileSystem);
    EXPECT_EQ(entry.type, found->second.type);
    EXPECT_EQ(entry.attributes, found->second.attributes);
    EXPECT_EQ(entry.size, found->second.size);
    EXPECT_GT(entry.lastModifiedDate, 0);
    EXPECT_GT(entry.creationDate, 0);
  }
  // With no duplicates and no unknown names let through above, equal counts mean that all seven
  // names appeared.
  EXPECT_EQ(seen.size(), expected.size());
  EXPECT_FALSE(directory.GetNextEntry(entry)) << "the end stays the end";
  directory.Close();
  EXPECT_FALSE(directory.GetNextEntry(entry)) << "no listing open";

  // Restarting lists again from the first record.
  ASSERT_TRUE(directory.GetFirstEntry(entry));
}

// The same missing folder gives two different errors: an object made while it existed fails in
// GetFirstEntry with PATH_NOT_FOUND and no path in the text, while constructing a new one fails
// with FILE_NOT_FOUND and names the path.
TEST(DirectoryListing, AnEmptyFolderListsItsDotsAndAVanishedOneThrows) {
  test::TempFolder folder;
  ASSERT_EQ(mkdir((folder / "empty").c_str(), 0700), 0);
  Directory directory(folder / "empty");
  Directory::Entry entry;
  ASSERT_TRUE(directory.GetFirstEntry(entry));
  // Either dot entry may come first, so both are accepted.
  EXPECT_TRUE(entry.name == "." || entry.name == "..") << entry.name;

  directory.Close();
  ASSERT_EQ(rmdir((folder / "empty").c_str()), 0);
  const Exception e = ThrownBy([&] { directory.GetFirstEntry(entry); });
  EXPECT_EQ(e.errorCode, static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(e.message, FormatErrorCode(e.errorCode));

  const Exception missing = ThrownBy([&] { Directory gone(folder / "empty"); });
  EXPECT_EQ(missing.errorCode, static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(missing.message, PathErrorText(missing.errorCode, folder / "empty"));
}

TEST(DirectoryListing, SizesUseAllSixtyFourBits) {
  test::TempFolder folder;
  // truncate extends the file without writing data, so the test does not write 5 GiB.
  ASSERT_EQ(test::RunCommand("truncate -s 5G " + folder / "big").status, 0);
  // 5 * 2^30 is 5368709120, above the 32-bit limit of 4294967296; a size cut to 32 bits would read
  // 1073741824.
  EXPECT_EQ(Directory::Entry(folder / "big").size, 5368709120u);
}

TEST(DirectoryCreate, ExistingPathsAreLeftAlone) {
  test::TempFolder folder;
  WriteBytes(folder / "file", "x");
  // Anything already at the path makes Create return quietly, even a plain file and with either
  // value of the flag. An exception escaping here would fail the test.
  Directory::Create(folder / "file", false);
  Directory::Create(folder / "file", true);
  Directory::Create(folder.Path(), false);
  EXPECT_EQ(test::ReadBytes(folder / "file"), "x");
}

TEST(DirectoryCreate, OneFolderWithItsParentMissingFails) {
  test::TempFolder folder;
  Directory::Create(folder / "one", false);
  EXPECT_TRUE(S_ISDIR(test::ModeOf(folder / "one")));
  // 0022 picks the write bits of group and others: 0755 & 0022 is 0 and passes, 0775 & 0022 is
  // 0020 and fails.
  EXPECT_EQ(test::ModeOf(folder / "one") & 0022, 0u) << "read-only for others";

  const std::string deep = folder / "a/b";
  // The code itself is left open; the message must fit whichever code was thrown and name the full
  // path asked for.
  const Exception e = ThrownBy([&] { Directory::Create(deep, false); });
  EXPECT_EQ(e.message, PathErrorText(e.errorCode, deep));
  EXPECT_FALSE(Exists(folder / "a"));

  winsys::security_attributes ownerOnly;
  ownerOnly.mode = 0700;
  Directory::Create(folder / "private", false, &ownerOnly);
  // ModeOf also carries the file type bits, so they are masked off before comparing permissions.
  EXPECT_EQ(test::ModeOf(folder / "private") & 0777, 0700u);
}

TEST(DirectoryCreate, AncestryFromTheRootDown) {
  test::TempFolder folder;
  // The Windows form of a native path must lead back to the same native place, with a, b and c
  // made on the way.
  Directory::Create(ToWindowsPath(folder / "a/b/c"), true);
  EXPECT_TRUE(S_ISDIR(test::ModeOf(folder / "a/b/c")));

  // Dots are resolved first: no folder is made that the path leaves again.
  Directory::Create(folder / "x/../y/./z", true);
  EXPECT_TRUE(S_ISDIR(test::ModeOf(folder / "y/z")));
  EXPECT_FALSE(Exists(folder / "x"));

  // Drive paths lie under the machine root, whose drive folder is made when missing.
  Directory::Create("C:\\ProgramData\\Logs", true);
  EXPECT_TRUE(S_ISDIR(test::ModeOf(folder / "C/ProgramData/Logs")));

  {
    CurrentFolderGuard cwd(folder.Path());
    // A relative path starts at the folder entered by the guard, and its backslash separates
    // levels as in drive paths.
    Directory::Create("rel\\sub", true);
  }
  EXPECT_TRUE(S_ISDIR(test::ModeOf(folder / "rel/sub")));
}

// C:\file already exists, so that level is passed over although it is no folder. C:\file\sub is
// the first one that cannot be made, and the message names it rather than the full path; deeper is
// never reached.
TEST(DirectoryCreate, AFileInTheWayFailsAtTheLevelBelowIt) {
  test::TempFolder folder;
  ASSERT_EQ(mkdir((folder / "C").c_str(), 0755), 0);
  WriteBytes(folder / "C/file", "x");
  const std::string path = "C:\\file\\sub\\deeper";
  const Exception e = ThrownBy([&] { Directory::Create(path, true); });
  EXPECT_EQ(e.errorCode, static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(e.message, PathErrorText(e.errorCode, "C:\\file\\sub"));
  EXPECT_EQ(test::ReadBytes(folder / "C/file"), "x");
}

// Several threads can find a level missing and then try to make it; those that lose the race must
// take the folder made by another thread as success.
TEST(DirectoryCreate, CreatorsOfOneTreeAtOnceAllSucceed) {
  test::TempFolder folder;
  constexpr int threadCount = 8;
  for (int round = 0; round < 20; ++round) {
    // A new tree for each round, so that r, a, b and c are missing again: round 3 makes
    // C/r3/a/b/c.
    const std::string tree = "C:\\r" + std::to_string(round) + "\\a\\b\\c";
    std::atomic<int> waiting(threadCount);
    std::atomic<int> failures(0);
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
      threads.emplace_back([&] {
        // All start together, so that they meet on the same missing folders.
        --waiting;
        while (waiting.load() > 0) std::this_thread::yield();
        // An exception leaving a thread's function would end the whole process, so it is turned
        // into a test failure here.
        try {
          Directory::Create(tree, true);
        } catch (const Exception& exception) {
          ADD_FAILURE() << exception.message;
          ++failures;
        }
      });
    }
    // The threads use tree, waiting and failures by reference, so they must end before the round's
    // variables go and before failures is judged.
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(failures.load(), 0) << "round " << round;
    EXPECT_TRUE(S_ISDIR(test::ModeOf(folder / ("C/r" + std::to_string(round) + "/a/b/c"))));
  }
}

TEST(DirectoryCreate, AboveTheRootIsInvalid) {
  test::TempFolder folder;
  // Both paths climb above the drive's top, by two levels and by one. The message must quote the
  // path as given, not a resolved form.
  for (const char* path : {"C:\\..\\..\\x", "C:\\..\\x"}) {
    const Exception e = ThrownBy([path] { Directory::Create(path, true); });
    EXPECT_EQ(e.errorCode, -1);
    EXPECT_EQ(e.message, std::string("Invalid path: ") + path);
  }
  EXPECT_TRUE(NamesIn(folder.Path()).empty()) << "nothing was created";
  // A drive-relative path has no current folder to count from.
  EXPECT_EQ(ThrownBy([] { Directory::Create("C:x", true); }).errorCode, -1);
}

// With the machine root one level below a folder, nothing is made beside the root, whatever the
// path: a component holding a colon is refused before any folder is made.
TEST(DirectoryCreate, NothingIsMadeOutsideTheRoot) {
  test::TempDir parent;
  // Must come before setenv, because the guard saves the value it finds when constructed.
  test::EnvironmentGuard root("NIMBRA_MACHINE_ROOT");
  const std::string machine = parent / "machine";
  ASSERT_EQ(mkdir(machine.c_str(), 0700), 0);
  setenv("NIMBRA_MACHINE_ROOT", machine.c_str(), 1);
  // The colon stands in a middle component, in one that looks like a drive, inside a name and in
  // the last component. Each must be refused with and without ancestry, naming the whole path.
  for (const char* path : {"C:\\x\\C:..\\y", "C:\\a\\C:\\b", "C:\\a\\b:c\\d", "C:\\x:"}) {
    for (const bool ancestry : {true, false}) {
      const Exception e = ThrownBy([&] { Directory::Create(path, ancestry); });
      EXPECT_EQ(e.errorCode, static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::ERROR_INVALID_NAME))
          << path;
      EXPECT_EQ(e.message, PathErrorText(e.errorCode, path));
    }
  }
  EXPECT_EQ(NamesIn(parent.Path()), std::set<std::string>{"machine"});
  // Not even the drive folder C may be left behind by a refused path.
  EXPECT_TRUE(NamesIn(machine).empty());

  // Each level made lies where the path names it.
  Directory::Create("c:\\machine\\ma\\..\\x", true);
  EXPECT_EQ(NamesIn(parent.Path()), std::set<std::string>{"machine"});
  EXPECT_EQ(NamesIn(machine), std::set<std::string>{"C"});
  EXPECT_EQ(NamesIn(machine + "/C/machine"), std::set<std::string>{"x"});
}

TEST(DirectoryDelete, NotEmptyWithoutRecursion) {
  test::TempFolder folder;
  ASSERT_EQ(mkdir((folder / "d").c_str(), 0700), 0);
  WriteBytes(folder / "d/f", "x");
  const Exception e = ThrownBy([&] { Directory::Delete(folder / "d", false); });
  // Without recursion a single file inside is enough to refuse; once it is gone, the same call
  // below succeeds.
  EXPECT_EQ(e.errorCode, static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::ERROR_DIR_NOT_EMPTY));
  EXPECT_EQ(e.message, PathErrorText(e.errorCode, folder / "d"));
  File::Delete(folder / "d/f");
  Directory::Delete(folder / "d", false);
  EXPECT_FALSE(Exists(folder / "d"));
}

// The tree holds what could lead a recursive delete astray: links to a folder and to a file
// outside, a read-only file, a fifo and a socket. All must go as entries, without being followed.
TEST(DirectoryDelete, RecursiveDeleteStaysInsideItsTree) {
  test::TempFolder folder;
  const std::string outside = folder / "outside";
  MakeOutsideFolder(outside);
  const std::string tree = folder / "tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((tree + "/a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((tree + "/a/b").c_str(), 0700), 0);
  WriteBytes(tree + "/top.txt", "t");
  WriteBytes(tree + "/a/b/deep.txt", "d");
  WriteBytes(tree + "/a/readonly", "r");
  ASSERT_EQ(chmod((tree + "/a/readonly").c_str(), 0444), 0);
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/to-outside").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (tree + "/a/b/to-file").c_str()), 0);
  // A relative target counts from the folder holding the link, so from tree/a it leads to
  // outside/sub.
  ASSERT_EQ(symlink("../../outside/sub", (tree + "/a/relative-link").c_str()), 0);
  ASSERT_EQ(mkfifo((tree + "/a/fifo").c_str(), 0600), 0);
  MakeSocketFile(tree + "/a/b/socket");

  Directory::Delete(ToWindowsPath(tree), true);
  EXPECT_FALSE(Exists(tree));
  ExpectOutsideFolderWhole(outside);
  EXPECT_EQ(NamesIn(folder.Path()), (std::set<std::string>{"outside"}));
}

// Even with recursion the link itself is refused, not just left unfollowed: both calls throw, and
// the link and its target stay.
TEST(DirectoryDelete, ALinkGivenAsTheFolderIsNeverEntered) {
  test::TempFolder folder;
  const std::string outside = folder / "outside";
  MakeOutsideFolder(outside);
  ASSERT_EQ(symlink(outside.c_str(), (folder / "link").c_str()), 0);
  const Exception e = ThrownBy([&] { Directory::Delete(folder / "link", true); });
  EXPECT_EQ(e.message, PathErrorText(e.errorCode, folder / "link"));
  EXPECT_NE(ThrownBy([&] { Directory::Delete(folder / "link", false); }).errorCode, 0);
  ExpectOutsideFolderWhole(outside);
  EXPECT_TRUE(Exists(folder / "link"));
}

TEST(DirectoryEntryType, FromAttributeBits) {
  struct Case {
    ui32 attributes;
    ui8 type;
  };
  // The link bit wins over the folder bit, and the folder bit over the rest: REPARSE_POINT |
  // DIRECTORY is a link. With neither set, one of the listed file bits makes a file; SYSTEM alone
  // or no bit at all is invalid.
  const Case cases[] = {
      {FILE_ATTRIBUTE_REPARSE_POINT, Directory::Entry::LinkType},
      {FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, Directory::Entry::LinkType},
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY, Directory::Entry::FolderType},
      {FILE_ATTRIBUTE_NORMAL, Directory::Entry::FileType},
      {FILE_ATTRIBUTE_ARCHIVE, Directory::Entry::FileType},
      {FILE_ATTRIBUTE_READONLY, Directory::Entry::FileType},
      {FILE_ATTRIBUTE_HIDDEN, Directory::Entry::FileType},
      {FILE_ATTRIBUTE_COMPRESSED, Directory::Entry::FileType},
      {FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, Directory::Entry::FileType},
      {FILE_ATTRIBUTE_ENCRYPTED, Directory::Entry::FileType},
      {FILE_ATTRIBUTE_SYSTEM, Directory::Entry::InvalidType},
      {0, Directory::Entry::InvalidType},
  };
  for (const Case& c : cases) {
    // The attribute value is printed on failure, since the loop alone would not tell which row
    // failed.
    EXPECT_EQ(Directory::Entry::TypeFromAttributes(c.attributes), c.type) << c.attributes;
  }
}

}  // namespace
}  // namespace util
}  // namespace ostrel
