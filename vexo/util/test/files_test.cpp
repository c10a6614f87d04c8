// Whole files, the C stream's sharing rules, folder chains, permissions, listing and copying.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/filesystem/operations.hpp>

#include "FileTestUtil.h"
#include "util_log.h"
#include "vexo/util/platform/files.h"
#include "winsys/pending_deletes.h"

namespace vexo::util::platform {
namespace {

namespace fs = boost::filesystem;
using ostrel::util::LoggerMgr;
using ostrel::util::test::ReadBytes;
using ostrel::util::test::TempFolder;
using ostrel::util::test::WriteBytes;

// Exercises the file helpers on real files in temporary folders, checking results, contents,
// permissions, errno and the exact log entries. Contents come from a repeatable byte pattern, so a
// lost, shifted or cut piece shows up in the comparison. The device /dev/full stands for a full
// disk, and a stream already marked bad for a failing source. Where errno is checked, it is read
// right after the call, before another call can change it.
std::string bytes_of_size(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  return bytes;
}

TEST(BinRead, ReadsWholeFilesOfEverySize) {
  TempFolder dir;
  // 4095 and 4096 lie on either side of a common page size, and the empty file must come back as
  // an empty string.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{1} << 20}) {
    const std::string path = dir / ("f" + std::to_string(size));
    WriteBytes(path, bytes_of_size(size));
    EXPECT_EQ(bin_read(path), bytes_of_size(size)) << size;
  }
}

TEST(BinRead, MissingFileIsEmptyAfterTwoEntries) {
  TempFolder dir;
  test::util_log log;
  EXPECT_EQ(bin_read(dir / "missing"), "");
  const std::string path = dir / "missing";
  // The open logs its own failure as information, then bin_read adds a warning. Error 2 is ENOENT,
  // no such file.
  EXPECT_EQ(log.messages(LoggerMgr::Info),
            std::vector<std::string>{"Could not open file \"" + path + "\" with mode \"rb\", err=2\n"});
  EXPECT_EQ(log.messages(LoggerMgr::Warning),
            std::vector<std::string>{"Failed to bin_read '" + path + "': file not found or inaccessible. errno: 2\n"});
}

// A missing file and an empty one both read as an empty string; only the log tells them apart.
TEST(BinRead, EmptyFileLogsNothing) {
  TempFolder dir;
  test::util_log log;
  WriteBytes(dir / "empty", "");
  EXPECT_EQ(bin_read(dir / "empty"), "");
  EXPECT_TRUE(log.Written().empty());
}

TEST(BinWrite, TextFormCreatesTheFolderChain) {
  TempFolder dir;
  const std::string path = dir / "a/b/c/file.bin";
  ASSERT_TRUE(bin_write(path, bytes_of_size(70000)));
  EXPECT_EQ(ReadBytes(path), bytes_of_size(70000));
  // The second text is much shorter than the first 70000 bytes, so any old bytes left behind would
  // show after it.
  ASSERT_TRUE(bin_write(path, "short"));
  EXPECT_EQ(ReadBytes(path), "short") << "truncated first";
}

TEST(BinWrite, TextFormReportsAFullDisk) {
  // /dev/full takes the open and refuses the bytes when they are written out.
  test::util_log log;
  // Four bytes fit in a stream's buffer, so the error may not appear until the flush. The result
  // has to reflect that flush and not just the buffered write.
  EXPECT_FALSE(bin_write("/dev/full", "lost"));
  EXPECT_EQ(log.messages(LoggerMgr::Warning),
            std::vector<std::string>{"Failed to bin_write '/dev/full': tried write 4 bytes, but only 0 written.\n"});
}

TEST(BinWrite, StreamFormCopiesTheRestOfTheStream) {
  TempFolder dir;
  // An empty source still succeeds and leaves an empty file. The last size, 262149 bytes, is two
  // full runs of 0x20000 and a remainder of 5, which must not be lost.
  for (const std::size_t size : {std::size_t{0}, std::size_t{0x20000}, std::size_t{0x20000 * 2 + 5}}) {
    std::istringstream source(bytes_of_size(size));
    const std::string path = dir / "copy";
    ASSERT_TRUE(bin_write(path, source)) << size;
    EXPECT_EQ(ReadBytes(path), bytes_of_size(size)) << size;
  }
}

TEST(BinWrite, StreamFormNeedsTheFolderAndReportsFailedWrites) {
  TempFolder dir;
  test::util_log log;
  std::istringstream source("data");
  // Unlike the text form, the stream form does not create missing folders.
  EXPECT_FALSE(bin_write(dir / "no/such/folder/file", source));
  EXPECT_EQ(log.messages(LoggerMgr::Error),
            std::vector<std::string>{"Failed to create file " + (dir / "no/such/folder/file") + " for writing.\n"});

  std::istringstream more(bytes_of_size(5000));
  EXPECT_FALSE(bin_write("/dev/full", more)) << "the bytes never reached the file";
}

TEST(ReplaceFile, ReplacesWholeOrKeepsTheOldContent) {
  TempFolder dir;
  const std::string path = dir / "a/b/state.json";
  // The parent folders do not exist yet; this form creates them.
  ASSERT_TRUE(replace_file(path, bytes_of_size(0x20000 * 2 + 5)));
  EXPECT_EQ(ReadBytes(path), bytes_of_size(0x20000 * 2 + 5));
  ASSERT_TRUE(replace_file(path, "new"));
  EXPECT_EQ(ReadBytes(path), "new");
  // Replaced files are private to their owner, whereas bin_write makes files that all may read.
  EXPECT_EQ(ostrel::util::test::ModeOf(path) & 0777, 0600u);

  // A source that fails midway leaves the old content and no temporary file behind.
  std::istringstream broken("never");
  // The stream is bad before its first read, so the copy fails while the old file is still in
  // place.
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(replace_file(path, broken));
  EXPECT_EQ(ReadBytes(path), "new");

  std::istringstream other("other");
  EXPECT_FALSE(replace_file(path, other, true)) << "no_replace keeps an existing file";
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadBytes(path), "new");
  std::istringstream fresh("fresh");
  EXPECT_TRUE(replace_file(dir / "a/b/other", fresh, true));
  EXPECT_EQ(ReadBytes(dir / "a/b/other"), "fresh");
  // The exact set of names also shows that neither the failed nor the refused replacement left a
  // temporary file in the folder.
  EXPECT_EQ(ostrel::util::test::NamesIn(dir / "a/b"), (std::set<std::string>{"state.json", "other"}));

  // A folder that cannot be written: reported, nothing changes.
  ::chmod((dir / "a/b").c_str(), 0500);
  // The superuser may write in spite of mode 0500, so the check is made only where the folder
  // really refuses writes. The mode is restored afterwards so that the folder can be used and
  // removed again.
  if (::access((dir / "a/b").c_str(), W_OK) != 0) {
    EXPECT_FALSE(replace_file(path, "lost"));
    EXPECT_EQ(ReadBytes(path), "new");
  }
  ::chmod((dir / "a/b").c_str(), 0700);
}

TEST(Fopen, ReadersShareAndWritersAreExclusive) {
  TempFolder dir;
  const std::string path = dir / "shared";
  WriteBytes(path, "keep me");
  struct open_case {
    const char* held;
    const char* second;
    bool second_opens;
  };
  // Only two readers may have the file open together. Any mode that can write, including append
  // and r+b, excludes a second open in either order.
  const open_case cases[] = {
      {"rb", "rb", true}, {"rb", "wb", false}, {"wb", "rb", false},
      {"wb", "wb", false}, {"ab", "rb", false}, {"r+b", "rb", false},
  };
  for (const open_case& c : cases) {
    SCOPED_TRACE(std::string(c.held) + " then " + c.second);
    // The text is written afresh for each case because a held "wb" empties the file.
    WriteBytes(path, "keep me");
    FILE* held = platform::fopen(path, c.held);
    ASSERT_NE(held, nullptr);
    // Both opens come from the same process, so a lock owned by the process as a whole, such as a
    // classic fcntl record lock, would not refuse the second one.
    FILE* second = platform::fopen(path, c.second);
    EXPECT_EQ(second != nullptr, c.second_opens);
    if (second != nullptr) {
      std::fclose(second);
    } else {
      EXPECT_EQ(errno, EACCES);
    }
    std::fclose(held);
    // With "rb" held and "wb" refused, the text must survive, so the sharing check has to come
    // before the truncation. A held "wb" is left out because its own successful open has already
    // emptied the file.
    if (std::string(c.held) != "wb") {
      EXPECT_EQ(ReadBytes(path), "keep me") << "a refused open truncates nothing";
    }
  }
}

TEST(Fopen, RefusesFoldersAndUnknownModes) {
  TempFolder dir;
  test::util_log log;
  // On Linux a plain fopen of a folder for reading can succeed, so the refusal has to be made by
  // the helper.
  EXPECT_EQ(platform::fopen(dir.Path(), "rb"), nullptr);
  EXPECT_EQ(errno, EACCES);
  WriteBytes(dir / "f", "x");
  EXPECT_EQ(platform::fopen(dir / "f", "q"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(log.messages(LoggerMgr::Info).size(), 2u);
}

TEST(MakeDirectories, CreatesMissingFoldersOnly) {
  TempFolder dir;
  // True means that a folder was created. False covers an empty path, a folder that already exists
  // and a real failure alike, so a caller that needs the folder cannot take false as an error.
  EXPECT_FALSE(make_directories(""));
  EXPECT_TRUE(make_directories(dir / "x/y/z"));
  EXPECT_TRUE(fs::is_directory(dir / "x/y/z"));
  EXPECT_FALSE(make_directories(dir / "x/y/z")) << "already there";
  WriteBytes(dir / "file", "");
  EXPECT_FALSE(make_directories(dir / "file/sub")) << "a file in the way";
}

// Whatever the umask (one that opens all to everyone, one that closes all to others), folders
// and files made here get their own modes: written by their owner only, read by all unless
// private.
TEST(MakeDirectories, FoldersAndFilesGetTheirModesWhateverTheUmask) {
  // Under mask 0077 a folder asked for with 0755 would come out as 0700, and under 0000 a file
  // opened the usual way would come out as 0666. Both masks must lead to the same modes below.
  for (const mode_t mask : {0000, 0077}) {
    SCOPED_TRACE(mask);
    TempFolder dir;
    // Declared after the folder, so the old umask is back before the folder is removed.
    const ostrel::util::test::ScopedUmask umask(mask);
    const auto mode = [](const std::string& path) { return ostrel::util::test::ModeOf(path) & 07777; };
    // The requested mode applies to the last folder only; the parent created on the way gets the
    // ordinary 0755.
    EXPECT_TRUE(make_directories(dir / "a/private", 0700));
    EXPECT_EQ(mode(dir / "a"), 0755u);
    EXPECT_EQ(mode(dir / "a/private"), 0700u);
    ASSERT_TRUE(bin_write(dir / "b/c/text", "x"));
    EXPECT_EQ(mode(dir / "b"), 0755u);
    EXPECT_EQ(mode(dir / "b/c"), 0755u);
    EXPECT_EQ(mode(dir / "b/c/text"), 0644u);
    std::istringstream source("y");
    ASSERT_TRUE(bin_write(dir / "stream", source));
    EXPECT_EQ(mode(dir / "stream"), 0644u);
    FILE* appended = platform::fopen(dir / "appended", "ab");
    ASSERT_NE(appended, nullptr);
    std::fclose(appended);
    EXPECT_EQ(mode(dir / "appended"), 0644u);
    ASSERT_TRUE(replace_file(dir / "d/state.json", "{}"));
    EXPECT_EQ(mode(dir / "d"), 0755u);
    EXPECT_EQ(mode(dir / "d/state.json"), 0600u);
  }
}

TEST(Chmod, WriteBitClearsAndReadBitSetsTheReadOnlyState) {
  TempFolder dir;
  const std::string path = dir / "f";
  WriteBytes(path, "x");
  EXPECT_TRUE(is_writable(path));
  EXPECT_EQ(platform::chmod(path, permission_read), 0);
  EXPECT_FALSE(is_writable(path));
  // 0222 covers the write bits of owner, group and others; all three must be cleared.
  EXPECT_EQ(ostrel::util::test::ModeOf(path) & 0222, 0u);
  EXPECT_EQ(platform::chmod(path, permission_read | permission_write), 0);
  EXPECT_TRUE(is_writable(path));
  // A failure is returned as the error number itself, not as -1 with errno.
  EXPECT_EQ(platform::chmod(dir / "missing", permission_write), ENOENT);
  EXPECT_FALSE(is_writable(dir / "missing"));
}

TEST(ListFiles, WalksTreesAndMatchesExtensionsExactly) {
  TempFolder dir;
  const fs::path root = dir.Path();
  // The last part is a folder whose name ends in .json, to show that folders are matched by
  // extension like files.
  fs::create_directories(root / "tree/sub/deeper.json");
  WriteBytes(dir / "tree/a.json", "");
  WriteBytes(dir / "tree/b.JSON", "");
  WriteBytes(dir / "tree/sub/c.json", "");
  WriteBytes(dir / "tree/sub/d.txt", "");
  // The link leads to a folder in the same tree. If it were followed, names such as
  // link.json/c.json would appear in the results.
  fs::create_symlink(root / "tree/sub", root / "tree/link.json");
  const auto names = [&](const std::vector<fs::path>& paths) {
    std::set<std::string> found;
    for (const fs::path& p : paths) found.insert(p.lexically_relative(root / "tree").string());
    return found;
  };
  // The match is case-sensitive, so b.JSON is left out. An empty extension, as in the next call,
  // accepts every entry.
  EXPECT_EQ(names(list_files(root / "tree", ".json")),
            (std::set<std::string>{"a.json", "sub/c.json", "sub/deeper.json", "link.json"}));
  EXPECT_EQ(names(list_files(root / "tree", "")),
            (std::set<std::string>{"a.json", "b.JSON", "sub", "sub/c.json", "sub/d.txt", "sub/deeper.json", "link.json"}))
      << "every entry at every depth, the link not followed";
  // A start path that is a file is itself the only candidate and still has to match the extension.
  // A link given as the start is listed but not entered, and a missing path gives an empty list
  // without throwing.
  EXPECT_EQ(list_files(root / "tree/a.json", ".txt").size(), 0u);
  EXPECT_EQ(list_files(root / "tree/a.json", ".json"), std::vector<fs::path>{root / "tree/a.json"});
  EXPECT_EQ(list_files(root / "tree/link.json", ""), std::vector<fs::path>{root / "tree/link.json"});
  EXPECT_TRUE(list_files(root / "missing", "").empty());
}

TEST(CopyDirectory, CopiesTheTreeWithItsPermissions) {
  TempFolder dir;
  const fs::path root = dir.Path();
  fs::create_directories(root / "src/sub");
  WriteBytes(dir / "src/a", "alpha");
  WriteBytes(dir / "src/sub/b", "beta");
  ::chmod((dir / "src/sub/b").c_str(), 0444);
  boost::system::error_code error;
  platform::copy_directory(root / "src", root / "dst", error);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(ReadBytes(dir / "dst/a"), "alpha");
  EXPECT_EQ(ReadBytes(dir / "dst/sub/b"), "beta");
  EXPECT_EQ(ostrel::util::test::ModeOf(dir / "dst/sub/b") & 0777, 0444u);

  // The second copy meets the files made by the first and must report an error through the same
  // error_code, which was clear until now.
  platform::copy_directory(root / "src", root / "dst", error);
  EXPECT_TRUE(error) << "existing files are not overwritten";
}

TEST(VolumeSpace, MatchesTheVolumeOrWhatTheMachineRootSaysOfIt) {
  TempFolder dir;
  // Other processes write to the volume meanwhile: the answer lies between two readings, give or
  // take what they write in between (far less than the blocks kept for the superuser).
  const fs::space_info before = fs::space(dir.Path());
  const volume_space ours = get_volume_space(dir.Path());
  const fs::space_info after = fs::space(dir.Path());
  // 64u << 20 is 64 MiB. It is added to the larger side of each comparison and never subtracted,
  // because these values are unsigned and would wrap below zero on a nearly full volume.
  const std::uintmax_t slack = 64u << 20;
  EXPECT_GE(ours.available + slack, std::min(before.available, after.available));
  EXPECT_LE(ours.available, std::max(before.available, after.available) + slack);
  EXPECT_EQ(ours.size, before.capacity);
  EXPECT_THROW(get_volume_space(dir / "missing"), fs::filesystem_error);

  // The machine root's stand-in volume: 64 MiB, 1 MiB of it free.
  WriteBytes(dir / "disk_space.json", R"({"size": 67108864, "free": 1048576})");
  // The figures now come from the file in the folder and not from the real volume: 67108864 is 64
  // * 1048576.
  const volume_space small = get_volume_space(dir.Path());
  EXPECT_EQ(small.size, 67108864u);
  EXPECT_EQ(small.available, 1048576u);
  WriteBytes(dir / "disk_space.json", "{\"free\": -1}");
  // A negative amount has to be refused: converted to the unsigned type it would turn into an
  // enormous free space.
  EXPECT_THROW(get_volume_space(dir.Path()), fs::filesystem_error);
}

TEST(DeleteFileOnReboot, RecordsTheRequest) {
  TempFolder dir;
  // The file is never created, so a request can be recorded for a path that does not exist.
  EXPECT_TRUE(delete_file_on_reboot(dir / "old.exe"));
  EXPECT_EQ(winsys::pending_deletes(), std::vector<std::string>{dir / "old.exe"});
}

}  // namespace
}  // namespace vexo::util::platform
