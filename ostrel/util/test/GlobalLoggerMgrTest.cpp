// The process-wide manager: the logging macros, the catch-and-log convention and the
// diagnostic reports with their fallback output.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "LoggerTestUtil.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/LoggerMgr.h"
#include "ostrel/util/StringUtils.h"
#include "ostrel/util/SystemInfo.h"
#include "ostrel/util/TimeSpec.h"

namespace ostrel {
namespace util {
namespace {

using test::MakeRecorder;
using test::RecordingLogger;

constexpr const char* VetoedMessage = "vetoed by GlobalLoggerMgrTest";

struct VetoFilter : Exception::Filter {
  bool FilterException(const Exception& exception) override {
    return exception.message != VetoedMessage;
  }
};

// Gives the global manager a recording sink for the library's subsystem, and takes it away.
class GlobalLoggerMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool filterAdded = [] {
      Exception::AddFilter(std::make_unique<VetoFilter>());
      return true;
    }();
    (void)filterAdded;
  }

  std::vector<RecordingLogger::Record> Written() { return global.Written(); }

  test::GlobalSink global;
  const RefCounted::SharedPtr<RecordingLogger>& sink = global.sink;
};

TEST_F(GlobalLoggerMgrTest, TheDefaultsAreInfoAllAndQueued) {
  GlobalLoggerMgr& manager = GlobalLoggerMgr::Instance();
  EXPECT_EQ(manager.GetLevel(), LoggerMgr::Info);
  EXPECT_EQ(manager.GetDecorations(), LoggerMgr::All);
  // CreateInstance after the fact changes nothing.
  EXPECT_EQ(&GlobalLoggerMgr::CreateInstance(1u, 0u, true, std::string("x"), 0, 0u), &manager);
  EXPECT_EQ(manager.GetLevel(), LoggerMgr::Info);
  OSTREL_UTIL_LOG_INFO(OSTREL_UTIL_SUBSYSTEM, "queued %d\n", 1);
  const auto written = Written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].threadId, GetCurrentThreadId());
}

TEST_F(GlobalLoggerMgrTest, MacrosFormatNothingAboveTheLevel) {
  int evaluated = 0;
  const auto argument = [&evaluated] {
    ++evaluated;
    return "text";
  };
  OSTREL_UTIL_LOG_DEBUG(OSTREL_UTIL_SUBSYSTEM, "%s\n", argument());
  OSTREL_UTIL_LOG_DEVELOPMENT(OSTREL_UTIL_SUBSYSTEM, "%s\n", argument());
  OSTREL_UTIL_LOG_WARNING(OSTREL_UTIL_SUBSYSTEM, "%s %d\n", argument(), 2);
  OSTREL_UTIL_LOG_ERROR(OSTREL_UTIL_SUBSYSTEM, "plain\n");
  EXPECT_EQ(evaluated, 1);
  const auto written = Written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].message, "text 2\n");
  EXPECT_EQ(written[0].level, LoggerMgr::Warning);
  // The header carries this call site.
  EXPECT_NE(written[0].header.find("GlobalLoggerMgrTest.cpp:"), std::string::npos);
  EXPECT_NE(written[0].header.find("MacrosFormatNothingAboveTheLevel"), std::string::npos);
  EXPECT_EQ(written[1].message, "plain\n");
}

TEST_F(GlobalLoggerMgrTest, CatchAndLogReportsEachTierAtError) {
  int line = 0;
  try {
    OSTREL_UTIL_THROW_MESSAGE("widget %d broke", 7);
  } catch (Exception& e) {
    // Kept for comparison below: the catch site is noted on a copy.
    Exception copy(e);
    line = __LINE__ + 3;
    try {
      throw copy;
    } OSTREL_UTIL_CATCH_AND_LOG
  }
  try {
    throw std::runtime_error("standard failure");
  } OSTREL_UTIL_CATCH_AND_LOG
  try {
    throw 42;
  } OSTREL_UTIL_CATCH_AND_LOG
  try {
    OSTREL_UTIL_THROW_MESSAGE("%s", VetoedMessage);
  } OSTREL_UTIL_CATCH_AND_LOG

  const auto written = Written();
  ASSERT_EQ(written.size(), 3u);
  for (const RecordingLogger::Record& record : written) {
    EXPECT_EQ(record.level, LoggerMgr::Error);
    EXPECT_EQ(record.subsystem, OSTREL_UTIL_SUBSYSTEM);
  }
  EXPECT_EQ(written[0].message.rfind("widget 7 broke\nTraceback:\nthrown from ", 0), 0u)
      << written[0].message;
  EXPECT_NE(written[0].message.find(FormatString("\n  seen at ")), std::string::npos);
  EXPECT_NE(written[0].message.find(FormatString(", line %d (", line)), std::string::npos);
  EXPECT_EQ(written[0].message.back(), '\n');
  EXPECT_EQ(written[1].message, "standard failure\n");
  EXPECT_EQ(written[2].message, "Caught unknown exception!\n");
}

TEST_F(GlobalLoggerMgrTest, CatchAndLogStaysQuietBelowError) {
  GlobalLoggerMgr::Instance().Reset(0, LoggerMgr::All, 0, false, "GlobalLoggerMgr", -1,
                                    0xFFFFFFFFu);
  try {
    throw std::runtime_error("unseen");
  } OSTREL_UTIL_CATCH_AND_LOG
  EXPECT_TRUE(Written().empty());
}

TEST_F(GlobalLoggerMgrTest, AReportIsWrittenBeforeTheCallReturns) {
  LogSubsystemWithFallback(LoggerMgr::SubsystemAll, OSTREL_UTIL_SUBSYSTEM, LoggerMgr::Error,
                           "Heap.h", "ostrel::util::Heap::~Heap", 12, "Jan  1 2024 00:00:00",
                           "%s", "LoggerMgrTest::Widget : 3\n");
  // No flush here: the report flushed.
  const auto written = sink->Records();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].message, "LoggerMgrTest::Widget : 3\n");
  EXPECT_EQ(written[0].header.rfind(std::string(80, '*') + "\nostrel_util Error ", 0), 0u);
  EXPECT_NE(written[0].header.find("Heap.h:ostrel::util::Heap::~Heap:12 (Jan  1 2024 00:00:00)\n"),
            std::string::npos);
}

TEST_F(GlobalLoggerMgrTest, AReportMadeOnTheLoggersOwnWorkerDoesNotWaitForItself) {
  std::atomic<bool> reported{false};
  const auto trigger = MakeRecorder(LoggerMgr::Development, [&](const RecordingLogger::Record&) {
    if (!reported.exchange(true)) {
      LogEntryWithFallback(OSTREL_UTIL_SUBSYSTEM, LoggerMgr::Error, "", "from the worker\n");
    }
  });
  GlobalLoggerMgr::Instance().AddLogger("Trigger", trigger);
  OSTREL_UTIL_LOG_INFO("Trigger", "go\n");
  // The report cannot wait on the worker: it is queued while "go" is written, ahead of the
  // second flush's work.
  GlobalLoggerMgr::Instance().Flush(TimeSpec::Infinite);
  const auto written = Written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].message, "from the worker\n");
}

// Without a manager (nor a console), a report goes straight to the standard error stream. The
// check runs in a fresh process, where nothing has made either yet.
TEST(LogFallbackTest, WithoutAManagerAReportGoesToStandardError) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        if (GlobalLoggerMgr::IsInstanceCreated()) std::_Exit(2);
        LogEntryWithFallback("s", LoggerMgr::Error, "header ", "message\n");
        std::_Exit(GlobalLoggerMgr::IsInstanceCreated() ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "header message\n");
}

// An exit handler registered before the first entry runs after the static objects that entry
// made are destroyed: what it logs must still find every piece of the header (ASan reports a
// destroyed one; without it, the freed text no longer matches).
TEST(LogFallbackTest, EntriesLoggedWhileStaticObjectsAreDestroyedAreWrittenWhole) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        std::atexit([] {
          OSTREL_UTIL_LOG_ERROR("s", "logged at exit in %s\n", processStartDirectory().c_str());
          GlobalLoggerMgr::Instance().Flush(TimeSpec::Infinite);
          const std::string header = LoggerMgr::FormatHeader(
              LoggerMgr::ProcessStartTime, "s", LoggerMgr::Error, "f", "g", 1, "b");
          std::_Exit(header == FormatTimeSpec(processStartTime(), "%c") + " " ? 0 : 4);
        });
        // The default decorations carry every piece, the start time among them.
        OSTREL_UTIL_LOG_ERROR("s", "logged before exit in %s\n", processStartDirectory().c_str());
        GlobalLoggerMgr::Instance().Flush(TimeSpec::Infinite);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "logged before exit in .*logged at exit in ");
}

}  // namespace
}  // namespace util
}  // namespace ostrel
