// The in-house logger end to end: the file lines (with fixed clocks), the console filter by the
// registry settings, the record rings under load, enlargement, and the purge of old files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "EnvironmentGuard.h"
#include "FileTestUtil.h"
#include "RunCommand.h"
#include "clock.h"
#include "log_folder.h"
#include "dravo/log_buffer.h"
#include "dravo/xlog.h"
#include "state.h"
#include "winsys/registry.h"
#include "winsys/unicode.h"

namespace dravo {
namespace {

using ostrel::util::test::NamesIn;
using ostrel::util::test::ReadBytes;
using ostrel::util::test::TempFolder;

// 2021-06-23 20:16:28.123456 UTC, and 1.000002 s of monotonic time.
std::uint64_t fixed_wall() { return 1624479388123456ull; }
std::uint64_t fixed_monotonic() { return 1000002ull; }

// The key ends in "dravo_test", while log file names carry "dravotest", since process names lose
// their underscore.
const char settings_key[] = "SOFTWARE\\Corvanta\\xLog\\dravo\\dravo_test";

// Gives each test its own root folder and the UTC zone, so that local times in the log can be
// compared as text. Time sources are reset afterwards, as a test may have replaced them.
class XLog : public ::testing::Test {
 protected:
  XLog() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~XLog() override { detail::set_time_sources(nullptr, nullptr); }

  std::string folder() const { return root / "C/Windows/Temp/xlog_corvanta"; }

  // The text of the one log file of this process.
  std::string log_text() const {
    // Matches on process id and process name, so logs left by other processes are passed over.
    // Finding none is a non-fatal failure and yields empty text.
    for (const std::string& name : NamesIn(folder())) {
      if (name.find("_" + std::to_string(::getpid()) + "_dravotest_dravo.dblog") != std::string::npos) {
        return ReadBytes(folder() + "/" + name);
      }
    }
    ADD_FAILURE() << "no log file";
    return {};
  }

  // Call it before the first message after xLogEnable, since the settings are read then. A failing
  // ASSERT here leaves only this helper, not the calling test.
  void set_number(const char* name, std::uint32_t value) {
    ASSERT_EQ(winsys::registry_create_key(winsys::HKEY_CURRENT_USER, settings_key), 0u);
    ASSERT_EQ(winsys::registry_set_value(winsys::HKEY_CURRENT_USER, settings_key, name,
                                         winsys::make_registry_dword(value)),
              0u);
  }
  void set_text(const char* name, const std::string& value) {
    ASSERT_EQ(winsys::registry_create_key(winsys::HKEY_CURRENT_USER, settings_key), 0u);
    // The conversion result is dereferenced unchecked, so the value must be valid UTF-8.
    ASSERT_EQ(winsys::registry_set_value(winsys::HKEY_CURRENT_USER, settings_key, name,
                                         winsys::make_registry_string(*winsys::utf8_to_utf16(value))),
              0u);
  }

  TempFolder root;
  ostrel::util::test::EnvironmentGuard tz{"TZ"};
};

// Covers an inline tag standing in for an empty one, a message that repeats its function's name,
// and a message of several lines. The latter becomes one full line per text line, and the
// continuation lines carry a blank in place of the function name.
TEST_F(XLog, FileLinesCarryTimesProcessTagAndShortName) {
  // Set before the first message, so the header lines carry these times too.
  detail::set_time_sources(fixed_monotonic, fixed_wall);
  xLogEnable(true);
  EXPECT_TRUE(xLog("", LevelInfo, "void __cdecl dravo::Class::method(int, char*)", "-net- connected"));
  EXPECT_TRUE(xLog("disk", LevelError, "int Store::flush(void)", "Store::flush first\nsecond\nthird\n"));
  // 2,000 characters exceed the 1,024-byte message buffer in xLog.
  EXPECT_TRUE(xLog("disk", LevelVerbose, "f", "%s", std::string(2000, 'x').c_str()));
  xLogShutdown();

  const std::string text = log_text();
  const std::string who = "\t" + std::to_string(::getpid()) + "\t<";
  const std::string prefix = "1.000002\t2021/06/23 20:16:28.123" + who;
  EXPECT_NE(text.find(prefix), std::string::npos) << text;
  for (const std::string expected :
       {".dravo.dravotest\t2\t-net-               \tClass::method connected\n",
        ".dravo.dravotest\t0\t-disk-              \tStore::flush first\n",
        ".dravo.dravotest\t0\t-disk-              \t second\n",
        ".dravo.dravotest\t0\t-disk-              \t third\n",
        ".dravo.dravotest\t2\t-xlog-              \txLogInit procname=dravotest namespace=dravo logginglevel=1 "
        "loggingoutput=4 fileLevel=4\n",
        "\t-xlog-              \txLogInit defaultEnabled=0, defaultOutput=6, defaultLevel=1, defaultFileLevel=4\n",
        "\t-xlog-              \txLogInit tags= -*\n"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;
  }
  // A line longer than the line buffer ends marked, still with its line end.
  EXPECT_NE(text.find("xxx (truncated)\n"), std::string::npos);
  // The '<' occurs once per line, in the process column, so equal counts show that no line was
  // written without its columns.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
            std::count(text.begin(), text.end(), '<')) << "one line per record line";
  struct stat info {};
  ASSERT_EQ(::stat(folder().c_str(), &info), 0);
  // The log folder is open to its owner alone.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// In the C locale the header's "%c" has the same form as the start time printed by ps, so the
// texts can be compared once the zone is appended. Both are in UTC.
TEST_F(XLog, TheHeaderGivesTheProcessStartAsPsSeesIt) {
  xLogEnable(true);
  xLog("t", LevelInfo, "f", "first");
  xLogShutdown();
  const ostrel::util::test::CommandResult started =
      ostrel::util::test::RunCommand("TZ=UTC LC_ALL=C ps -o lstart= -p " + std::to_string(::getpid()));
  ASSERT_EQ(started.status, 0);
  ASSERT_FALSE(started.out.empty());
  const std::string expected = "\txLogInit procstart=" + started.out.substr(0, started.out.find('\n')) + " UTC\n";
  EXPECT_NE(log_text().find(expected), std::string::npos) << expected << "\nin:\n" << log_text();
}

TEST_F(XLog, AfterShutdownEachRecordIsOnDiskWhenXLogReturns) {
  xLogEnable(true);
  xLog("t", LevelInfo, "f", "before");
  xLogShutdown();
  xLog("t", LevelInfo, "f", "after shutdown");
  // Read without another shutdown in between: the record must already be in the file.
  EXPECT_NE(log_text().find("\tf after shutdown\n"), std::string::npos);
  EXPECT_NE(log_text().find("logging is now direct to file, all tags enabled"), std::string::npos);
}

// Five of the 1,024 bytes are taken, leaving 1,019 for tag, function and message together. 1015 +
// 4 and 509 + 510 fill that exactly, 1015 + 5 and 510 + 510 are one over, and a tag of 1,020 is
// too long by itself.
TEST_F(XLog, DirectRecordsAreCutToTheirBufferWithEveryPartTerminated) {
  xLogEnable(true);
  xLog("t", LevelInfo, "f", "before");
  xLogShutdown();
  // Tag and function name around the record's 1,024 bytes (five of them its dashes and ends).
  struct cut_case {
    std::size_t tag;
    std::size_t function;
  };
  const cut_case cases[] = {{10, 10},  {1015, 4}, {1015, 5}, {1018, 0}, {1019, 0}, {1020, 0},   {1020, 10},
                            {0, 1018}, {0, 1019}, {0, 1030}, {509, 510}, {510, 510}, {2000, 2000}};
  for (const cut_case& c : cases) {
    const std::string before = log_text();
    EXPECT_TRUE(xLog(std::string(c.tag, 't').c_str(), LevelInfo, std::string(c.function, 'f').c_str(), "%s", "marker"));
    // The file is only appended to, so what lies past the old length is this record's line.
    const std::string added = log_text().substr(before.size());
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << c.tag << "/" << c.function;
    // Past the level column only the record's own text appears, cut or marked as truncated.
    const std::size_t column = added.find("\t2\t-");
    ASSERT_NE(column, std::string::npos) << added;
    // column + 3 is the tag's opening dash. A stray byte from beyond the record would almost
    // surely fall outside these characters.
    EXPECT_EQ(added.find_first_not_of("tf- \tmarker(truncated)\n", column + 3), std::string::npos)
        << c.tag << "/" << c.function << ": " << added;
    // Only the 10/10 case is below 900. The other cases sum to at least 1,018, which leaves at
    // most one byte for the message, so "marker" cannot appear whole.
    EXPECT_EQ(added.find("marker") != std::string::npos, c.tag + c.function < 900) << c.tag << "/" << c.function;
  }
}

// Runs the body with standard output going to a file; the printed text.
template <typename Body>
std::string captured_stdout(const std::string& path, Body body) {
  // Text already buffered must go to the real standard output before the descriptor is switched.
  // The flush after the body likewise gets its text into the file before the descriptor is
  // switched back.
  std::fflush(stdout);
  const int saved = ::dup(1);
  FILE* target = std::fopen(path.c_str(), "w");
  ::dup2(::fileno(target), 1);
  body();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::fclose(target);
  return ReadBytes(path);
}

// With console level 1 and tag level 3, Error and Warning print for any tag, Info and Debug need a
// tag that passes, and Verbose (4) never prints. "-disk" alone lifts the restriction, so net
// prints at Info; without a LogTags value the console stays restricted and net does not.
TEST_F(XLog, TheConsoleShowsWhatLevelsAndTagsLetThrough) {
  struct filter_case {
    const char* tags;  // nullptr: no LogTags value
    std::uint32_t level;
    const char* tag;
    bool printed;
  };
  const filter_case cases[] = {
      {"-* +net", LevelInfo, "net", true},     {"-* +net", LevelInfo, "disk", false},
      {"-* +net", LevelError, "disk", true},   {"-* +net", LevelDebug, "net", true},
      {"-* +net", LevelVerbose, "net", false}, {"-disk", LevelInfo, "disk", false},
      {"-disk", LevelInfo, "net", true},       {nullptr, LevelInfo, "net", false},
      {nullptr, LevelWarning, "net", true},
  };
  for (const filter_case& c : cases) {
    // Each case in a fresh process: the settings are read once per process.
    EXPECT_EXIT(
        {
          std::string printed;
          {  // the folder goes before exit, which would skip its destructor
            TempFolder case_root;
            set_number("logging", 1);
            set_number("loggingoutput", 3);
            set_number("logginglevel", 1);
            set_number("logTagLevel", 3);
            if (c.tags != nullptr) set_text("LogTags", c.tags);
            printed = captured_stdout(case_root / "out", [&] {
              xLogEnable(true);
              xLog(c.tag, c.level, "void Class::method(void)", "message %d", 7);
            });
          }
          std::exit((printed.find("Class::method message 7\n") != std::string::npos) == c.printed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (c.tags ? c.tags : "(none)") << " level " << c.level << " tag " << c.tag;
  }
}

// Console level 2 lets Info through without a tag check. The inline tag is printed after the
// function name, and the leading "method" of the second message is dropped because the short name
// already shows it.
TEST_F(XLog, ConsoleLineOfAnInlineTag) {
  // Written before xLogEnable, whose file-only default the value 1 (standard output alone)
  // replaces.
  set_number("logging", 1);
  set_number("loggingoutput", 1);
  set_number("logginglevel", 2);
  const std::string printed = captured_stdout(root / "out", [] {
    xLogEnable(true);
    xLog("", LevelInfo, "void dravo::Class::method(int)", "-net- connected");
    xLog("", LevelInfo, "void dravo::Class::method(int)", "method said %s", "hi");
  });
  EXPECT_NE(printed.find("INFO - Class::method -net- connected\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("INFO - Class::method said hi\n"), std::string::npos) << printed;
  EXPECT_TRUE(NamesIn(folder()).empty()) << "no file output asked for";
}

// An Error would pass the console's level check, so the empty output shows that the mask set by
// xLogEnable leaves the console off.
TEST_F(XLog, WithoutRegistryOnlyTheFileGetsMessages) {
  const std::string printed = captured_stdout(root / "out", [] {
    xLogEnable(true);
    xLog("net", LevelError, "f", "to the file only");
    xLogShutdown();
  });
  EXPECT_EQ(printed, "");
  EXPECT_NE(log_text().find("to the file only"), std::string::npos);
}

// Eight threads send 48,000 messages while the file is held. Each must either be refused, which
// xLog tells its caller by returning false, or end up in the file.
TEST_F(XLog, WrittenPlusDroppedEqualsSent) {
  xLogEnable(true);
  xLog("t", LevelInfo, "f", "start");  // opens the file and starts the writer
  constexpr int threads = 8;
  constexpr int per_thread = 6000;
  std::atomic<int> refused{0};
  {
    // The writer stalls on the file meanwhile, so the rings fill up.
    std::unique_lock<std::mutex> stall(detail::get_state().file_mutex);
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t) {
      producers.emplace_back([&refused, t] {
        for (int i = 0; i < per_thread; ++i) {
          if (!xLog("load", LevelInfo, "producer", "load %d %d", t, i)) ++refused;
        }
      });
    }
    // Joined while the file is still locked, so the writer cannot drain the rings before the
    // producers are done.
    for (std::thread& producer : producers) producer.join();
  }
  // Without a refusal the sums below would show nothing about loss.
  EXPECT_GT(refused.load(), 0);
  xLog("t", LevelInfo, "f", "done");  // reports the loss
  xLogShutdown();

  const std::string text = log_text();
  int written = 0;
  // The tab before the function name ties the match to the start of a record's text, so each
  // written line counts once.
  for (std::size_t at = text.find("\tproducer load "); at != std::string::npos;
       at = text.find("\tproducer load ", at + 1)) {
    ++written;
  }
  int lost = 0;
  const std::string report = "overrun detected by reader, lost ";
  for (std::size_t at = text.find(report); at != std::string::npos; at = text.find(report, at + 1)) {
    // The number follows the report text directly; the losses are spread over several reports if
    // there were several overruns.
    lost += std::stoi(text.substr(at + report.size()));
  }
  // Equality rules out both a message that vanished after being accepted and one that was written
  // although refused.
  EXPECT_EQ(written + refused.load(), threads * per_thread);
  // The reports count every refused message, a refused report of the loss included.
  EXPECT_GE(lost, refused.load());
}

// The first case runs out of records, the second out of bytes: 10,005 is just over a third of
// 30,000, and 1,000 messages of 1,000 bytes with their tags and names just over a third of
// 3,000,000. The reports show the exhausted limit tripled and the other one doubled.
TEST_F(XLog, FullRingsAreReplacedByLargerOnes) {
  struct grow_case {
    int records;
    std::size_t message_size;
    const char* report;
  };
  const grow_case cases[] = {
      {10005, 8, "xLog enlarged buffer from 30000/3000000 to 90000/6000000"},
      {1000, 1000, "xLog enlarged buffer from 30000/3000000 to 60000/9000000"},
  };
  // Each case gets its own process, so the second starts from the initial sizes and not from rings
  // the first has enlarged.
  for (const grow_case& c : cases) {
    EXPECT_EXIT(
        {
          xLogEnable(true);
          xLog("t", LevelInfo, "f", "start");
          const std::string message(c.message_size, 'm');
          {
            std::unique_lock<std::mutex> stall(detail::get_state().file_mutex);
            for (int i = 0; i < c.records; ++i) xLog("t", LevelInfo, "f", "%s", message.c_str());
          }
          xLogShutdown();
          std::exit(log_text().find(c.report) != std::string::npos ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.report;
  }
}

TEST_F(XLog, PurgeDeletesOnlyOwnFilesSevenDaysOlderThanTheNewest) {
  // Asked for first, because the files below are written straight into that folder before anything
  // is logged.
  ASSERT_FALSE(detail::log_folder().empty());
  const std::string dir = folder();
  const time_t newest = 1700000000;
  struct file_case {
    const char* name;
    int days_older;
    bool kept;
  };
  // The last two are old enough to go but stay: one carries another process name, the other lacks
  // the "xlog_" start.
  const file_case cases[] = {
      {"xlog_20231114_000000_1_dravotest_dravo.dblog", 0, true},
      {"xlog_20231108_000000_2_dravotest_dravo.dblog", 6, true},
      {"xlog_20231107_000000_3_dravotest_dravo.dblog", 7, false},
      {"xlog_20231001_000000_4_othertool_dravo.dblog", 40, true},
      {"notes_dravotest_dravo.dblog", 40, true},
  };
  for (const file_case& c : cases) {
    const std::string path = dir + "/" + c.name;
    ostrel::util::test::WriteBytes(path, "x");
    // The second entry is the modification time. All files share the same 60 seconds, so they lie
    // exactly 0, 6, 7 and 40 days behind the first; 7 days is already enough for deletion.
    const timeval times[2] = {{newest, 0}, {newest - c.days_older * 86400 - 60, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }
  // A link named like a log file is never followed nor removed.
  const std::string outside = root / "outside";
  ostrel::util::test::WriteBytes(outside, "keep");
  // The name matches this process and carries an old date, so the test covers the link itself and
  // the file it points to.
  const std::string link = dir + "/xlog_20200101_000000_5_dravotest_dravo.dblog";
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);

  XLogPlatformSpecific::purgeOldLogFiles("dravotest", "dravo");
  for (const file_case& c : cases) EXPECT_EQ(ostrel::util::test::Exists(dir + "/" + c.name), c.kept) << c.name;
  EXPECT_TRUE(ostrel::util::test::Exists(link));
  EXPECT_EQ(ReadBytes(outside), "keep");
}

// A condition that holds must return false and leave no trace in the log, hence the different file
// names in the two calls.
TEST_F(XLog, AssertLogsOnlyAFailedCondition) {
  xLogEnable(true);
  EXPECT_FALSE(xAssert(true, "1 == 1", "a.cpp", 3));
  EXPECT_TRUE(xAssert(false, "x > 0", "b.cpp", 12));
  xLogShutdown();
  const std::string text = log_text();
  EXPECT_NE(text.find("b.cpp(12): ASSERT FAILURE! Expression: x > 0\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("a.cpp"), std::string::npos);
}

}  // namespace
}  // namespace dravo
