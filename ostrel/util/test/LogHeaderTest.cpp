/*
 * Pins down the exact text of log headers and the conversions between levels, decorations and
 * their names. The header tests pass a chosen time through a helper, so the time parts are
 * predictable, while host, process and thread parts are read from the running process. Expected
 * dates come from the `date` command, independent of the formatter, and agree with it only because
 * the fixture sets local time to UTC. The name tests involve no time and need no fixture.
 */
#include "ostrel/util/LogHeader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "RunCommand.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/LoggerMgr.h"
#include "ostrel/util/StringUtils.h"
#include "ostrel/util/SystemInfo.h"
#include "ostrel/util/Thread.h"
#include "ostrel/util/TimeSpec.h"

namespace ostrel {
namespace util {
namespace {

constexpr const char* File = "ostrel/util/src/Widget.cpp";
constexpr const char* Function = "ostrel::util::Widget::Run";
constexpr const char* BuildTime = "Jun 23 2021 20:15:59";
constexpr i32 Line = 42;

// Local time is UTC and the C locale applies, so the time texts can be checked with `date`.
class LogHeaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Copied before setenv, which may invalidate the pointer getenv returned. hadTz keeps an unset
    // TZ apart from an empty one.
    if (tz != nullptr) oldTz = tz;
    hadTz = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz) {
      setenv("TZ", oldTz.c_str(), 1);
    } else {
      // A TZ that was not set is removed, because an empty one would leave UTC in force for later
      // tests in this process.
      unsetenv("TZ");
    }
    tzset();
  }

  // `date` formatting the seconds of t.
  static std::string Date(const TimeSpec& t, const std::string& format) {
    // Only whole seconds are passed on. The format stands between single quotes in the shell
    // command, so it must not contain one.
    const test::CommandResult result = test::RunCommand(
        FormatString("TZ=UTC LC_ALL=C date -d @%lld '+%s'", static_cast<long long>(t.seconds),
                     format.c_str()));
    EXPECT_EQ(result.status, 0);
    std::string text = result.out;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  static std::string Header(const TimeSpec& now, ui32 decorations, ui32 level = LoggerMgr::Info) {
    return LoggerMgr::FormatHeaderAt(now, decorations, "Router", level, File, Function, Line,
                                     BuildTime);
  }

 private:
  std::string oldTz;
  bool hadTz = false;
};

TEST_F(LogHeaderTest, FullHeadersMatchTheGoldenLines) {
  // Both times carry the same nanoseconds, so the up-time is exactly 1h 0m 0s 0ms, with no stray
  // milliseconds.
  const TimeSpec now = processStartTime() + TimeSpec(3600, 0);
  const SystemInfo& info = SystemInfo::Instance();
  const std::string ids =
      FormatString("[%u:%05u] ", info.GetProcessId(), GetCurrentThreadId());
  // The entry's day is padded with a zero (%d), the start time's day with a space (%e), as %c does
  // in the C locale. The last piece ends in a space, which stays before the line break.
  const std::string middle = Date(now, "%a %b %d %Y ") + Date(now, "%H:%M:%S ") +
                             info.GetHostName() + " " + ids + info.GetProcessPath() + " " +
                             Date(processStartTime(), "%a %b %e %H:%M:%S %Y") + " " +
                             "[1h 0m 0s 0ms] ";
  const std::string location = "ostrel/util/src/Widget.cpp:ostrel::util::Widget::Run:42 "
                               "(Jun 23 2021 20:15:59)";
  const std::string stars(80, '*');

  EXPECT_EQ(Header(now, LoggerMgr::All),
            stars + "\n" + "Info " + middle + "\n" + location + "\n");
  EXPECT_EQ(Header(now, LoggerMgr::SubsystemAll, LoggerMgr::Debug),
            stars + "\n" + "Router Debug " + middle + "\n" + location + "\n");
  EXPECT_EQ(Header(now, LoggerMgr::All & ~(LoggerMgr::Multiline | LoggerMgr::EntrySeparator),
                   LoggerMgr::Error),
            "Error " + middle + location);
}

TEST_F(LogHeaderTest, EachDecorationAddsItsPiece) {
  const TimeSpec now(1624479359, 0);  // Wed Jun 23 2021 20:15:59 UTC
  const SystemInfo& info = SystemInfo::Instance();
  const std::string pid = std::to_string(info.GetProcessId());
  const std::string tid = FormatString("%05u", GetCurrentThreadId());
  const std::string location = std::string(File) + ":" + Function + ":42 (" + BuildTime + ")";
  struct Case {
    ui32 decorations;
    std::string expected;
  };
  // Multiline breaks lines only around pieces that are there: alone it adds nothing, with Location
  // one newline at the end, with Level and Location another between the two. The separator appears
  // only together with Multiline.
  const std::vector<Case> cases = {
      {LoggerMgr::NoDecorations, ""},
      {LoggerMgr::EntrySeparator, ""},
      {LoggerMgr::EntrySeparator | LoggerMgr::Multiline, std::string(80, '*') + "\n\n"},
      {LoggerMgr::Multiline, ""},
      {LoggerMgr::Subsystem | LoggerMgr::Level, "Router Info "},
      {LoggerMgr::Date | LoggerMgr::Time, "Wed Jun 23 2021 20:15:59 "},
      {LoggerMgr::HostName, info.GetHostName() + " "},
      {LoggerMgr::ProcessId, "[" + pid + "] "},
      {LoggerMgr::ThreadId, "[" + tid + "] "},
      {LoggerMgr::ProcessId | LoggerMgr::ThreadId, "[" + pid + ":" + tid + "] "},
      {LoggerMgr::ProcessPath, info.GetProcessPath() + " "},
      {LoggerMgr::ProcessStartTime, FormatTimeSpec(processStartTime(), "%c") + " "},
      {LoggerMgr::Location, location},
      {LoggerMgr::Location | LoggerMgr::Multiline, location + "\n"},
      {LoggerMgr::Level | LoggerMgr::Location | LoggerMgr::Multiline,
       "Info \n" + location + "\n"},
      {LoggerMgr::Level | LoggerMgr::Location, "Info " + location},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Header(now, c.decorations), c.expected) << c.decorations;
  }
}

TEST_F(LogHeaderTest, UpTimeUsesTheShortestFormFromTheFirstNonZeroUnit) {
  struct Case {
    TimeSpec upTime;
    std::string expected;
  };
  // Units above the first non-zero one are dropped, lower ones stay even at zero. 90061 s is 86400
  // + 3600 + 60 + 1, hence 1d 1h 1m 1s; zero gives no text at all.
  const std::vector<Case> cases = {
      {TimeSpec(0, 0), ""},
      {TimeSpec(0, 7000000), "[7ms] "},
      {TimeSpec(59, 0), "[59s 0ms] "},
      {TimeSpec(61, 250000000), "[1m 1s 250ms] "},
      {TimeSpec(3600, 0), "[1h 0m 0s 0ms] "},
      {TimeSpec(90061, 1000000), "[1d 1h 1m 1s 1ms] "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Header(processStartTime() + c.upTime, LoggerMgr::ProcessUpTime), c.expected)
        << c.upTime.seconds;
  }
  // A clock behind the start gives no up-time rather than a negative one.
  EXPECT_EQ(Header(processStartTime() - TimeSpec(5, 0), LoggerMgr::ProcessUpTime), "");
}

TEST_F(LogHeaderTest, InvalidArgumentsThrow87) {
  const auto expect87 = [](ui32 decorations, const char* subsystem, ui32 level, const char* file,
                           const char* function, const char* buildTime) {
    try {
      LoggerMgr::FormatHeader(decorations, subsystem, level, file, function, 1, buildTime);
      ADD_FAILURE() << decorations << " " << level;
    } catch (const Exception& e) {
      EXPECT_EQ(e.errorCode, 87);
      EXPECT_EQ(e.message, FormatErrorCode(87));
    }
  };
  // One argument is wrong in each call: 8192 is the first bit above SubsystemAll (8191), levels 0
  // and 6 lie on either side of the valid 1 to 5, and then each text is null in turn.
  expect87(8192, "s", 3, "f", "g", "b");
  expect87(0, "s", 0, "f", "g", "b");
  expect87(0, "s", 6, "f", "g", "b");
  expect87(0, nullptr, 3, "f", "g", "b");
  expect87(0, "s", 3, nullptr, "g", "b");
  expect87(0, "s", 3, "f", nullptr, "b");
  expect87(0, "s", 3, "f", "g", nullptr);
  // The current-time form works like the injected one.
  EXPECT_EQ(LoggerMgr::FormatHeader(LoggerMgr::Level, "s", 5, "f", "g", 1, "b"), "Development ");
}

TEST(LogHeaderNamesTest, LevelsAndNames) {
  const std::vector<std::pair<ui32, std::string>> levels = {
      {0, "Invalid"}, {1, "Error"},       {2, "Warning"}, {3, "Info"},
      {4, "Debug"},   {5, "Development"}, {6, "Invalid"},
  };
  for (const auto& level : levels) {
    EXPECT_EQ(LoggerMgr::levelTostring(level.first), level.second);
    // Both 0 and 6 read Invalid, so that name has no way back to a level.
    if (level.second != "Invalid") {
      EXPECT_EQ(LoggerMgr::stringTolevel(level.second), level.first);
    }
  }
  for (const std::string text : {"info", "Info ", "", "Invalid", "Err"}) {
    EXPECT_EQ(LoggerMgr::stringTolevel(text), 0u) << text;
  }
  std::vector<ui32> values = {99};
  // The levels are appended, so the 99 already there stays.
  LoggerMgr::GetLevels(values);
  EXPECT_EQ(values, (std::vector<ui32>{99, 1, 2, 3, 4, 5}));
}

TEST(LogHeaderNamesTest, DecorationNames) {
  // A combination without a name of its own takes that of its lowest flag: 6 is 2 + 4 and reads
  // Subsystem, 0x1C is 4 + 8 + 16 and reads Level. A value with no known flag gives an empty text.
  const std::vector<std::pair<ui32, std::string>> toText = {
      {0, "NoDecorations"}, {8189, "All"},        {8191, "SubsystemAll"}, {6, "Subsystem"},
      {3, "EntrySeparator"}, {0x1000, "Multiline"}, {0x1C, "Level"},      {0x2000, ""},
  };
  for (const auto& c : toText) EXPECT_EQ(LoggerMgr::decorationsTostring(c.first), c.second);

  // Blanks around names and empty parts are skipped, unknown names add nothing, and case matters.
  // All counts only when it stands alone: in All|Level it adds nothing and just Level's 4 remains.
  const std::vector<std::pair<std::string, ui32>> fromText = {
      {"Level|Date|Time", 0x1C},
      {" Level | Date |\tTime ", 0x1C},
      {"All", 8189},
      {"SubsystemAll", 8191},
      {"NoDecorations", 0},
      {"All|Level", 4},
      {"", 0},
      {"Bogus", 0},
      {"level", 0},
      {"Multiline|EntrySeparator|Location", 0x1801},
      {"ProcessId||ThreadId", 0x440},
  };
  for (const auto& c : fromText) {
    EXPECT_EQ(LoggerMgr::stringTodecorations(c.first), c.second) << c.first;
  }

  std::vector<ui32> values;
  LoggerMgr::GetDecorations(values);
  EXPECT_EQ(values, (std::vector<ui32>{0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048,
                                       4096, 8189, 8191}));
  // Every single flag's name reads back as the flag.
  for (std::size_t i = 1; i + 2 < values.size(); ++i) {
    EXPECT_EQ(LoggerMgr::stringTodecorations(LoggerMgr::decorationsTostring(values[i])),
              values[i]);
  }
}

}  // namespace
}  // namespace util
}  // namespace ostrel
