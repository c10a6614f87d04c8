/*
 * Checks a logger that appends entries to a file, makes the file and its folders when the first
 * entry comes, and moves a log that has grown too large to numbered archives. The tests work on
 * real files in temporary folders: they set up a log and archives, log entries, then read
 * everything back. Archive .1 is the newest and higher numbers are older. Entries that cannot
 * reach the file must turn up on stderr, and a failed rotation must cost neither an archive nor an
 * entry.
 */
#include "ostrel/util/FileLogger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "LoggerTestUtil.h"
#include "RunCommand.h"
#include "ostrel/util/LoggerMgr.h"
#include "ostrel/util/TimeSpec.h"

namespace ostrel {
namespace util {
namespace {

using test::TempDir;

bool Exists(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a dangling link also counts as existing.
  return lstat(path.c_str(), &info) == 0;
}

std::string Read(const std::string& path) {
  // A missing file reads as empty text, so absence has to be checked with Exists.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

RefCounted::SharedPtr<FileLogger> MakeFileLogger(const std::string& path, bool archive = false,
                                                 std::size_t count = 2, ui64 maxSize = 100) {
  return RefCounted::SharedPtr<FileLogger>(
      new FileLogger(path, archive, count, maxSize, LoggerMgr::Info));
}

TEST(FileLoggerTest, TheFirstEntryMakesTheFolderChainAndAnOwnerOnlyFile) {
  TempDir dir;
  const std::string path = dir / "a/b/c/service.log";
  const auto logger = MakeFileLogger(path);
  // Entries that are not written touch nothing.
  logger->Log("s", LoggerMgr::Debug, "h ", "too verbose\n");
  logger->Log("s", LoggerMgr::Error, "", "");
  EXPECT_FALSE(Exists(dir / "a"));

  logger->Log("s", LoggerMgr::Info, "header ", "first\n");
  logger->Log("s", LoggerMgr::Error, "", "second\n");
  logger->Log("s", LoggerMgr::Warning, "no line end", "");
  logger->Flush(TimeSpec::Zero);
  EXPECT_EQ(Read(path), "header first\nsecond\nno line end");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // Only the owner may read and write; the mask drops the file type bits.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(FileLoggerTest, ALogDeletedWhileOpenIsMadeAgain) {
  TempDir dir;
  const std::string path = dir / "service.log";
  const auto logger = MakeFileLogger(path);
  logger->Log("s", LoggerMgr::Info, "", "one\n");
  ASSERT_EQ(unlink(path.c_str()), 0);
  // An open file lives on without its name after unlink, so writing to the old handle would
  // succeed and lose the entry. The logger has to notice and make a new file, which then holds
  // just this entry.
  logger->Log("s", LoggerMgr::Info, "", "two\n");
  EXPECT_EQ(Read(path), "two\n");
}

TEST(FileLoggerTest, RotationMovesArchivesUpOnlyWhenTheLogIsLargerThanTheLimit) {
  struct Case {
    const char* name;
    bool archive;
    std::size_t count;
    std::size_t logSize;
    std::vector<const char*> archivesBefore;  // contents of .1, .2, ... ("" for missing)
    std::string logAfter;
    std::vector<const char*> archivesAfter;
  };
  // The limit is 100 and the size is looked at before the entry is added: 101 bytes rotate, while
  // 100 stay and grow to 104 with "new\n". The shift runs up to the first free number, or to the
  // oldest allowed one, which is overwritten. With .2 free, "one" moves from .1 to .2, the old log
  // becomes .1 and .3 is left alone. L stands for the old log's text.
  const std::vector<Case> cases = {
      {"larger rotates, oldest replaced", true, 2, 101, {"one", "two"}, "new\n", {"L", "one"}},
      {"exactly the limit stays", true, 2, 100, {"one", "two"}, "=new\n", {"one", "two"}},
      {"archiving off grows", false, 2, 101, {"one", "two"}, "+new\n", {"one", "two"}},
      {"no archives allowed", true, 0, 101, {"one"}, "+new\n", {"one", ""}},
      {"first free number stops the shift", true, 3, 101, {"", "two", "three"}, "new\n",
       {"L", "two", "three"}},
      {"a gap higher up is filled", true, 3, 101, {"one", "", "three"}, "new\n",
       {"L", "one", "three"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "service.log";
    const std::string log(c.logSize, 'x');
    Write(path, log);
    for (std::size_t n = 0; n < c.archivesBefore.size(); ++n) {
      if (*c.archivesBefore[n] != '\0') {
        Write(path + "." + std::to_string(n + 1), c.archivesBefore[n]);
      }
    }
    const auto logger = MakeFileLogger(path, c.archive, c.count, 100);
    logger->Log("s", LoggerMgr::Info, "", "new\n");

    // "+" and "=" mark the old log followed by the entry.
    std::string expectedLog = c.logAfter;
    if (expectedLog[0] == '+' || expectedLog[0] == '=') expectedLog = log + expectedLog.substr(1);
    EXPECT_EQ(Read(path), expectedLog);
    for (std::size_t n = 0; n < c.archivesAfter.size(); ++n) {
      const std::string archive = path + "." + std::to_string(n + 1);
      const std::string expected = c.archivesAfter[n];
      if (expected.empty()) {
        EXPECT_FALSE(Exists(archive)) << archive;
      } else {
        EXPECT_EQ(Read(archive), expected == "L" ? log : expected) << archive;
      }
    }
    EXPECT_FALSE(Exists(path + "." + std::to_string(c.archivesAfter.size() + 1)));
  }
}

TEST(FileLoggerTest, RotatedLogsGetFreshOwnerOnlyFiles) {
  TempDir dir;
  const std::string path = dir / "service.log";
  const auto logger = MakeFileLogger(path, true, 2, 10);
  // An entry is 12 bytes, over the limit of 10, so each one after the first rotates. Three
  // rotations with room for two archives drop the first entry's file.
  for (int i = 0; i < 4; ++i) logger->Log("s", LoggerMgr::Info, "", "0123456789A\n");
  EXPECT_EQ(Read(path), "0123456789A\n");
  EXPECT_EQ(Read(path + ".1"), "0123456789A\n");
  EXPECT_EQ(Read(path + ".2"), "0123456789A\n");
  EXPECT_FALSE(Exists(path + ".3"));
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A folder in the way makes a rename fail: the rotation stops there, nothing is deleted, the
// entries still reach the (full) log, and the failure is reported once.
TEST(FileLoggerTest, AFailedRotationLosesNoArchiveAndNoEntry) {
  struct Case {
    const char* name;
    std::size_t count;
    const char* blocked;  // the archive number that is a non-empty folder
  };
  // A file cannot be renamed onto a folder. In the first case .1 cannot move to .2, so the log
  // must not move to .1, or "one" would be lost; in the second the log itself cannot move.
  const std::vector<Case> cases = {
      {"shifting into the oldest fails", 2, "2"},
      {"the log's own rename fails", 1, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "service.log";
    const std::string log(101, 'x');
    Write(path, log);
    if (c.count == 2) Write(path + ".1", "one");
    const std::string blocked = path + "." + c.blocked;
    ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
    Write(blocked + "/keep", "keep");

    const auto logger = MakeFileLogger(path, true, c.count, 100);
    ::testing::internal::CaptureStderr();
    logger->Log("s", LoggerMgr::Info, "", "a\n");
    logger->Log("s", LoggerMgr::Info, "", "b\n");
    const std::string report = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(Read(path), log + "a\nb\n");
    if (c.count == 2) {
      EXPECT_EQ(Read(path + ".1"), "one");
    }
    EXPECT_EQ(Read(blocked + "/keep"), "keep");
    EXPECT_EQ(report.find("FileLogger (" + path + ") could not rotate the log: "), 0u) << report;
    // Both entries find the log too large, but the second must add no further report.
    EXPECT_EQ(report.find("FileLogger", 1), std::string::npos) << report;

    // Once the way is clear, rotation works again.
    test::RunCommand("rm -rf '" + blocked + "'");
    logger->Log("s", LoggerMgr::Info, "", "c\n");
    EXPECT_EQ(Read(path), "c\n");
    EXPECT_EQ(Read(path + ".1"), log + "a\nb\n");
  }
}

TEST(FileLoggerTest, AFailedWriteIsReportedWithItsEntry) {
  TempDir dir;
  // A plain file stands where the folder should be, so the log cannot be opened.
  Write(dir / "plain", "not a folder");
  const auto logger = MakeFileLogger(dir / "plain/service.log");
  ::testing::internal::CaptureStderr();
  logger->Log("s", LoggerMgr::Info, "h ", "lost?\n");
  logger->Log("s", LoggerMgr::Info, "h ", "again\n");
  const std::string report = ::testing::internal::GetCapturedStderr();
  const std::string first =
      "FileLogger (" + (dir / "plain/service.log") + ") could not write the log: ";
  EXPECT_EQ(report.find(first), 0u) << report;
  // The reason comes once, and both entries follow it directly, headers included.
  EXPECT_NE(report.find("\nh lost?\nh again\n"), std::string::npos) << report;
}

TEST(FileLoggerTest, APlantedLinkIsNeverWrittenThrough) {
  TempDir dir;
  Write(dir / "target", "precious");
  const std::string path = dir / "service.log";
  ASSERT_EQ(symlink((dir / "target").c_str(), path.c_str()), 0);
  const auto logger = MakeFileLogger(path);
  ::testing::internal::CaptureStderr();
  logger->Log("s", LoggerMgr::Info, "", "entry\n");
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Read(dir / "target"), "precious");
  EXPECT_NE(report.find("could not write the log"), std::string::npos);
  EXPECT_NE(report.find("entry\n"), std::string::npos);
}

TEST(FileLoggerTest, WorksAsTheSinkOfAQueuedManager) {
  TempDir dir;
  const std::string path = dir / "service.log";
  LoggerMgr manager(LoggerMgr::Info, LoggerMgr::Level, false, "FileLoggerTest", 0, 0xFFFFFFFFu);
  manager.AddLogger("Router", MakeFileLogger(path, true, 3, 40));
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    manager.Log("Router", LoggerMgr::Warning, "Warning ", FormatString("entry %02d\n", i));
  }
  // The entries pass through the manager's queue, so the files are read only after this flush has
  // succeeded.
  ASSERT_TRUE(manager.Flush(TimeSpec::Infinite));
  // 17 bytes an entry, rotated after the third: the newest two in the log, the three archives
  // before them, everything older gone.
  std::string all;
  // Oldest first, so the joined text keeps the order of writing: entries 09-11 in .3, 12-14 in .2,
  // 15-17 in .1 and 18-19 in the log. Two entries make 34 bytes, under the limit of 40, and three
  // make 51, over it.
  for (const char* name : {".3", ".2", ".1", ""}) all += Read(path + name);
  EXPECT_EQ(all.size(), 17u * 11);
  EXPECT_EQ(all.substr(0, 17), "Warning entry 09\n");
  EXPECT_EQ(all.substr(all.size() - 17), "Warning entry 19\n");
}

}  // namespace
}  // namespace util
}  // namespace ostrel
