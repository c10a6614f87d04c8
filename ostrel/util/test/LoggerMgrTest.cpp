/*
 * Exercises how a LoggerMgr routes entries through filters to sinks, both when it delivers on the
 * caller's thread and when it queues entries for a worker. Recording sinks keep what they receive,
 * and the tests compare those records with what was logged. In queued mode a record is complete
 * only after Flush or after the manager's destruction, so the tests do one or the other before
 * they read. The parameterized tests run in both modes; the plain ones cover threads, resets and
 * shutdown.
 */
#include "ostrel/util/LoggerMgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LoggerTestUtil.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/StringUtils.h"
#include "ostrel/util/Thread.h"
#include "ostrel/util/TimeSpec.h"

namespace ostrel {
namespace util {
namespace {

using test::MakeRecorder;
using test::RecordingLogger;

using Strings = std::vector<std::string>;

// A fresh manager for each test, so no sinks or filters carry over. Without decorations the
// variadic Log would add no header text, and headers given by the caller arrive as they are.
std::unique_ptr<LoggerMgr> MakeManager(bool blocking, ui32 level = LoggerMgr::Development) {
  return std::make_unique<LoggerMgr>(level, LoggerMgr::NoDecorations, blocking, "TestLoggerMgr",
                                     0, 0xFFFFFFFFu);
}

// The message must be the plain text of error 87. An exception of another type is not caught here
// and fails the test by escaping.
void ExpectCode87(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.errorCode, 87);
    EXPECT_EQ(e.message, FormatErrorCode(87));
  }
}

// Counts the times it was asked and lets through what its answer says.
struct CountingFilter : LoggerMgr::Filter {
  // The manager takes ownership of the filter, so the count lives outside it, where the test can
  // still read it. It is atomic so that it does not matter which thread runs the filter.
  CountingFilter(std::atomic<int>& asked_, bool answer_) : asked(asked_), answer(answer_) {}
  bool FilterEntry(const LoggerMgr::Entry&) override {
    ++asked;
    return answer;
  }
  std::atomic<int>& asked;
  const bool answer;
};

// Both delivery modes behave alike apart from the thread the sinks run on.
class LoggerMgrModeTest : public ::testing::TestWithParam<bool> {};

TEST_P(LoggerMgrModeTest, EntriesGoToTheirSubsystemsSinksOrTheDefaultOnes) {
  const auto manager = MakeManager(GetParam());
  const auto router = MakeRecorder();
  const auto quietRouter = MakeRecorder(LoggerMgr::Error);
  const auto fallback = MakeRecorder();
  const auto fallbackInfo = MakeRecorder(LoggerMgr::Info);
  manager->AddLoggerList("Router", {router, quietRouter});
  manager->AddDefaultLoggerList({fallback, fallbackInfo});

  // A lower level is more severe, and a sink takes entries up to its own level. Debug (4) is thus
  // too detailed for quietRouter at Error (1) and for fallbackInfo at Info (3). Subsystem names
  // are matched with case, so "router" has no list and goes to the default sinks.
  manager->Log("Router", LoggerMgr::Debug, "h1 ", "debug\n");
  manager->Log("Router", LoggerMgr::Error, "", "error\n");
  manager->Log("router", LoggerMgr::Debug, "", "other case\n");
  manager->Log("Pipeline", LoggerMgr::Info, "", "info\n");
  EXPECT_TRUE(manager->Flush(TimeSpec::Infinite));

  EXPECT_EQ(router->Messages(), (Strings{"debug\n", "error\n"}));
  EXPECT_EQ(router->Records()[0].header, "h1 ");
  EXPECT_EQ(router->Records()[0].subsystem, "Router");
  // A sink's level narrows what it gets; a subsystem with its own list never reaches the
  // default sinks, even for an entry none of its sinks takes.
  EXPECT_EQ(quietRouter->Messages(), (Strings{"error\n"}));
  EXPECT_EQ(fallback->Messages(), (Strings{"other case\n", "info\n"}));
  EXPECT_EQ(fallbackInfo->Messages(), (Strings{"info\n"}));
}

TEST_P(LoggerMgrModeTest, FiltersRunInOrderUntilTheFirstRefusal) {
  const auto manager = MakeManager(GetParam());
  const auto sink = MakeRecorder();
  manager->AddDefaultLogger(sink);
  std::atomic<int> first{0}, second{0}, third{0};
  manager->AddFilter(std::make_unique<CountingFilter>(first, true));
  manager->Log("s", LoggerMgr::Info, "", "passes\n");
  // There is no Flush before this, so even in queued mode the first entry must be judged by the
  // filters in place when it was logged. Otherwise second could be asked twice.
  manager->AddFilter(std::make_unique<CountingFilter>(second, false));
  manager->AddFilter(std::make_unique<CountingFilter>(third, true));
  manager->Log("s", LoggerMgr::Info, "", "dropped\n");
  manager->Flush(TimeSpec::Infinite);

  EXPECT_EQ(sink->Messages(), (Strings{"passes\n"}));
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(third, 0);
}

TEST_P(LoggerMgrModeTest, AFailingSinkDoesNotKeepTheEntryFromTheOthers) {
  const auto manager = MakeManager(GetParam());
  // The recorder keeps the record before it calls this function, so the failing sink also shows
  // both entries. That the second one is there proves a sink is not dropped after it throws.
  const auto failing = MakeRecorder(LoggerMgr::Development, [](const RecordingLogger::Record&) {
    throw std::runtime_error("disk on fire");
  });
  const auto after = MakeRecorder();
  manager->AddLoggerList("s", {failing, after});
  manager->Log("s", LoggerMgr::Warning, "", "one\n");
  manager->Log("s", LoggerMgr::Warning, "", "two\n");
  manager->Flush(TimeSpec::Infinite);
  EXPECT_EQ(failing->Messages(), (Strings{"one\n", "two\n"}));
  EXPECT_EQ(after->Messages(), (Strings{"one\n", "two\n"}));
}

TEST_P(LoggerMgrModeTest, FlushFlushesTheSubsystemSinksOnly) {
  const auto manager = MakeManager(GetParam());
  const auto own = MakeRecorder();
  const auto fallback = MakeRecorder();
  manager->AddLogger("a", own);
  manager->AddDefaultLogger(fallback);
  EXPECT_TRUE(manager->Flush(TimeSpec(5, 0)));
  EXPECT_EQ(own->flushes, 1);
  // A default sink gets no flush call even though it is registered.
  EXPECT_EQ(fallback->flushes, 0);
}

TEST_P(LoggerMgrModeTest, TheVariadicFormTakesTheDecorationsAndNeverReadsTextAsAFormat) {
  const auto manager = std::make_unique<LoggerMgr>(
      LoggerMgr::Info, LoggerMgr::Subsystem | LoggerMgr::Level | LoggerMgr::Location, GetParam(),
      "TestLoggerMgr", 0, 0xFFFFFFFFu);
  const auto sink = MakeRecorder();
  manager->AddDefaultLogger(sink);
  // The argument holds conversions of its own. If the finished text were used as a format again,
  // they would consume arguments that were never passed, so they must come out unchanged.
  const std::string untrusted = "%s%n%x";
  manager->Log("Router", LoggerMgr::Warning, "a.cpp", "ns::F", 7, "Jan  1 2024 00:00:00",
               "got %s (%d)\n", untrusted.c_str(), 3);
  manager->Flush(TimeSpec::Infinite);
  ASSERT_EQ(sink->Records().size(), 1u);
  // The header ends right after the location, without a newline, because Multiline is not among
  // the decorations.
  EXPECT_EQ(sink->Records()[0].header, "Router Warning a.cpp:ns::F:7 (Jan  1 2024 00:00:00)");
  EXPECT_EQ(sink->Records()[0].message, "got %s%n%x (3)\n");
}

TEST_P(LoggerMgrModeTest, InvalidArgumentsThrow87AndChangeNothing) {
  const auto manager = MakeManager(GetParam());
  const auto sink = MakeRecorder();
  ExpectCode87([&] { manager->AddLogger(nullptr, sink); });
  ExpectCode87([&] { manager->AddLogger("s", nullptr); });
  ExpectCode87([&] { manager->AddLoggerList(nullptr, {sink}); });
  ExpectCode87([&] { manager->AddLoggerList("s", {}); });
  ExpectCode87([&] { manager->AddDefaultLogger(nullptr); });
  ExpectCode87([&] { manager->AddDefaultLoggerList({}); });
  ExpectCode87([&] { manager->AddFilter(nullptr); });
  ExpectCode87([&] { manager->Log(nullptr, LoggerMgr::Info, "", "x"); });
  ExpectCode87([&] { manager->Log("s", 0, "", "x"); });
  ExpectCode87([&] { manager->Log("s", 6, "", "x"); });
  // Added only now, so that the refused Resets below have something to lose: both ask for
  // ClearLoggers, and the arguments must be checked before anything is cleared.
  manager->AddLogger("s", sink);
  ExpectCode87([&] { manager->Reset(6, 0, LoggerMgr::ClearLoggers, true, "", 0, 0); });
  ExpectCode87([&] { manager->Reset(1, 8192, LoggerMgr::ClearLoggers, true, "", 0, 0); });
  EXPECT_EQ(manager->GetLevel(), LoggerMgr::Development);
  EXPECT_EQ(manager->GetDecorations(), LoggerMgr::NoDecorations);
  manager->Log("s", LoggerMgr::Info, "", "still here\n");
  manager->Flush(TimeSpec::Infinite);
  // A single copy also shows that none of the refused calls above left the sink registered a
  // second time or queued an entry.
  EXPECT_EQ(sink->Messages(), (Strings{"still here\n"}));
}

TEST_P(LoggerMgrModeTest, AnEntryWithoutAnySinkGoesToStandardErrorAndIsNotReplayed) {
  const auto manager = MakeManager(GetParam());
  ::testing::internal::CaptureStderr();
  // With no sink the header and the message are written one after the other. The Flush matters in
  // queued mode, where the text might otherwise be written after the capture ends.
  manager->Log("s", LoggerMgr::Error, "early ", "entry\n");
  manager->Flush(TimeSpec::Infinite);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "early entry\n");
  const auto sink = MakeRecorder();
  manager->AddDefaultLogger(sink);
  manager->Flush(TimeSpec::Infinite);
  EXPECT_TRUE(sink->Records().empty());
}

TEST_P(LoggerMgrModeTest, ResetSetsLevelsClearsSubsystemSinksAndFiltersKeepsDefaults) {
  const auto manager = MakeManager(GetParam());
  const auto own = MakeRecorder();
  const auto fallback = MakeRecorder();
  std::atomic<int> asked{0};
  manager->AddLogger("a", own);
  manager->AddDefaultLogger(fallback);
  manager->AddFilter(std::make_unique<CountingFilter>(asked, false));

  // Switches to the other delivery mode, and the second Reset switches back, so the kept default
  // sink and filter must survive a change of mode. ClearLoggers leaves the filter in place, which
  // is why the next entry is still refused.
  manager->Reset(LoggerMgr::Warning, LoggerMgr::All, LoggerMgr::ClearLoggers, !GetParam(), "R",
                 0, 0xFFFFFFFFu);
  EXPECT_EQ(manager->GetLevel(), LoggerMgr::Warning);
  EXPECT_EQ(manager->GetDecorations(), LoggerMgr::All);
  manager->Log("a", LoggerMgr::Info, "", "filtered\n");
  manager->Reset(0, 0, LoggerMgr::ClearFilters, GetParam(), "R", 0, 0xFFFFFFFFu);
  EXPECT_EQ(manager->GetLevel(), 0u);
  // Log itself does not compare the entry with the manager's level: this Info entry is delivered
  // although the level is 0. Callers are the ones who check GetLevel first. Subsystem a has lost
  // its own sink, so the entry falls to the default one.
  manager->Log("a", LoggerMgr::Info, "", "to the default\n");
  manager->Flush(TimeSpec::Infinite);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(own->Records().empty());
  EXPECT_EQ(fallback->Messages(), (Strings{"to the default\n"}));
}

INSTANTIATE_TEST_SUITE_P(Delivery, LoggerMgrModeTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // The parameter is the manager's blocking flag; the name shows in the
                           // test's full name which mode failed.
                           return info.param ? "Blocking" : "Queued";
                         });

TEST(LoggerMgrTest, BlockingDeliversOnTheCallersThreadQueuedOnOneWorkerInOrder) {
  const auto blocking = MakeManager(true);
  const auto queued = MakeManager(false);
  const auto blockingSink = MakeRecorder();
  const auto queuedSink = MakeRecorder();
  blocking->AddDefaultLogger(blockingSink);
  queued->AddDefaultLogger(queuedSink);
  Strings expected;
  for (int i = 0; i < 200; ++i) {
    expected.push_back(std::to_string(i));
    blocking->Log("s", LoggerMgr::Info, "", expected.back());
    queued->Log("s", LoggerMgr::Info, "", expected.back());
  }
  ASSERT_TRUE(queued->Flush(TimeSpec::Infinite));
  // Needs no Flush: in blocking mode each entry has reached the sink when Log returns.
  EXPECT_EQ(blockingSink->Messages(), expected);
  EXPECT_EQ(queuedSink->Messages(), expected);
  const ui32 caller = GetCurrentThreadId();
  // The first record fixes the worker's id, and every later record must carry the same one.
  const ui32 worker = queuedSink->Records()[0].threadId;
  EXPECT_NE(worker, caller);
  for (const RecordingLogger::Record& record : blockingSink->Records()) {
    EXPECT_EQ(record.threadId, caller);
  }
  for (const RecordingLogger::Record& record : queuedSink->Records()) {
    EXPECT_EQ(record.threadId, worker);
  }
}

TEST(LoggerMgrTest, EntriesFromManyThreadsDuringResetsAreAllWritten) {
  const auto manager = MakeManager(false);
  const auto sink = MakeRecorder();
  manager->AddDefaultLogger(sink);
  constexpr int Threads = 4;
  constexpr int PerThread = 300;
  std::atomic<bool> go{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < Threads; ++t) {
    loggers.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < PerThread; ++i) {
        // Checks the level as real callers do. The Resets below set Development each time, so this
        // check skips nothing and all 4 * 300 = 1200 entries are expected.
        if (manager->GetLevel() >= LoggerMgr::Info) {
          manager->Log("s", LoggerMgr::Info, "", FormatString("%d:%d", t, i));
        }
      }
    });
  }
  go = true;
  // Alternate between queued and blocking delivery while the threads log.
  for (int r = 0; r < 6; ++r) {
    // Flags of 0 clear neither sinks nor filters, so the recorder stays attached throughout. Even
    // r gives blocking delivery and odd r queued; the last one, 5, leaves the manager queued, so
    // the Flush below is needed.
    manager->Reset(LoggerMgr::Development, LoggerMgr::NoDecorations, 0, r % 2 == 0, "R", 0,
                   0xFFFFFFFFu);
  }
  // Joined before the Flush, because entries logged after it starts might not be waited for.
  for (std::thread& thread : loggers) thread.join();
  ASSERT_TRUE(manager->Flush(TimeSpec::Infinite));

  // Every entry arrived, and each thread's entries in the order it logged them.
  const Strings messages = sink->Messages();
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(Threads * PerThread));
  std::vector<int> next(Threads, 0);
  for (const std::string& message : messages) {
    // A message such as "2:17" is entry 17 of thread 2.
    const int t = std::stoi(message.substr(0, message.find(':')));
    const int i = std::stoi(message.substr(message.find(':') + 1));
    EXPECT_EQ(i, next[t]) << message;
    // Continues from the entry found, so one gap is reported once and not again for each entry
    // after it.
    next[t] = i + 1;
  }
}

TEST(LoggerMgrTest, FlushAndLoggingFromTheWorkerItselfDoNotDeadlock) {
  const auto manager = MakeManager(false);
  LoggerMgr* const raw = manager.get();
  std::atomic<bool> reported{false};
  const auto sink = MakeRecorder(LoggerMgr::Development, [&](const RecordingLogger::Record& r) {
    // Runs on the worker while it writes "trigger". The Flush inside would wait for the very
    // thread it runs on, so it must return without waiting for that. The flag limits the report to
    // one.
    if (r.message == "trigger\n" && !reported.exchange(true)) {
      // A report made on the worker: log, then wait as the fallback report does.
      raw->Log("s", LoggerMgr::Error, "", "report\n");
      raw->Flush(TimeSpec::Infinite);
    }
  });
  manager->AddLogger("s", sink);
  manager->Log("s", LoggerMgr::Info, "", "trigger\n");
  manager->Log("s", LoggerMgr::Info, "", "after\n");
  // The report is queued while "trigger" is written, before the first flush is done; the
  // second flush waits for it.
  ASSERT_TRUE(manager->Flush(TimeSpec::Infinite));
  ASSERT_TRUE(manager->Flush(TimeSpec::Infinite));
  // The report queues behind whatever was queued when it was made.
  Strings messages = sink->Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "trigger\n");
  // Whether "after" or "report" comes second depends on how soon the worker reaches "trigger": if
  // "after" is already queued by then, the report lands behind it. Only the first place is
  // certain, so the rest is compared sorted.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (Strings{"after\n", "report\n", "trigger\n"}));
}

TEST(LoggerMgrTest, DestructionWritesWhatWasQueued) {
  const auto sink = MakeRecorder();
  {
    const auto manager = MakeManager(false);
    manager->AddDefaultLogger(sink);
    // No Flush follows: the manager's destructor has to deliver what is still queued. The sink is
    // declared outside the block, so it can be read afterwards.
    for (int i = 0; i < 50; ++i) manager->Log("s", LoggerMgr::Info, "", "x");
  }
  EXPECT_EQ(sink->Records().size(), 50u);
}

TEST(LoggerMgrTest, LevelAndDecorationsCanBeReadWhileResetChangesThem) {
  const auto manager = MakeManager(true);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      // Each value is checked only against its own limit. A Reset may fall between the two reads,
      // so level and decorations need not come from the same Reset.
      EXPECT_LE(manager->GetLevel(), LoggerMgr::Development);
      EXPECT_LE(manager->GetDecorations(), LoggerMgr::SubsystemAll);
    }
  });
  for (ui32 i = 0; i < 200; ++i) {
    // i % 6 runs through 0 to 5, all accepted by Reset; 0 is valid here, although Log refuses it
    // as an entry's level.
    manager->Reset(i % 6, i % 8192, 0, true, "", 0, 0xFFFFFFFFu);
  }
  stop = true;
  // The reader uses the manager, so it must have ended before the manager is destroyed.
  reader.join();
}

}  // namespace
}  // namespace util
}  // namespace ostrel
