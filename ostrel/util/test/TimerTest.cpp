/*
 * Runs Timer on real time and on the job-queue pool that timers share, and watches its alarms
 * through a counting callback. Latches hold an alarm inside its hook while the test inspects,
 * stops or destroys the timer from outside. Each callback is declared before its timer, so the
 * timer goes first and its destructor waits for a running alarm before the callback disappears.
 * Tests that depend on which pool queues are lent first wait until the pool is idle.
 */
#include "ostrel/util/Timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoggerTestUtil.h"
#include "RunLoopTestUtil.h"
#include "TimerTestUtil.h"
#include "winsys/thread_pool_timer.h"

namespace ostrel {
namespace util {
namespace {

using test::GENEROUS;
using test::INVALID_PARAMETER;
using test::Latch;
using test::ThrownCode;

// Counts its alarms; an optional hook runs inside each alarm, before it is counted.
class Alarms : public Timer::Callback {
 public:
  // Alarms of a re-entrant timer may overlap here, so the count needs the mutex. The hook runs
  // before the lock is taken; a hook that blocks therefore holds up neither Count nor another
  // alarm.
  void Alarm(Timer&) override {
    if (hook) hook();
    std::lock_guard<std::mutex> guard(mutex);
    ++count;
    changed.notify_all();
  }

  // wanted is a minimum, since more alarms may arrive before the waiter wakes. Returns false if
  // GENEROUS passes first.
  bool WaitForCount(int wanted) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, GENEROUS, [&] { return count >= wanted; });
  }

  int Count() {
    std::lock_guard<std::mutex> guard(mutex);
    return count;
  }

  // Set it before starting the timer, because Alarm reads it without the lock.
  std::function<void()> hook;

 private:
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
};

// Returns once a one-shot timer started now with the span has fired: everything the timer
// thread had due before it has been handed on.
void PassTime(const TimeSpec& span) {
  Alarms marker;
  Timer timer(marker, "marker", true);
  timer.Start(span, false);
  // A failed ASSERT leaves only this helper; the calling test carries on.
  ASSERT_TRUE(marker.WaitForCount(1));
}

TEST(TimerTest, OneShotFiresOnceAndStartRearmsIt) {
  Alarms alarms;
  Timer timer(alarms, "one-shot", false);
  EXPECT_FALSE(timer.IsRunning());
  // Taken before Start, so the measured time cannot come out shorter than the timer's own wait.
  const auto start = std::chrono::steady_clock::now();
  timer.Start(TimeSpec::FromMilliseconds(50), false);
  EXPECT_TRUE(timer.IsRunning());
  ASSERT_TRUE(alarms.WaitForCount(1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_FALSE(timer.IsRunning());
  // 60 ms is longer than the span of 50, so a wrongly repeated alarm would have come due. The wait
  // that follows lets it finish before the count is read.
  PassTime(TimeSpec::FromMilliseconds(60));
  EXPECT_TRUE(timer.WaitForCallbacks(TimeSpec::Infinite, false));
  EXPECT_EQ(alarms.Count(), 1);

  timer.Start(TimeSpec::FromMilliseconds(10), false);
  ASSERT_TRUE(alarms.WaitForCount(2));
}

TEST(TimerTest, PassesWholeMillisecondsToTheSystemTimer) {
  Alarms alarms;
  Timer timer(alarms, "settings", true);
  const i64 big = (i64{1} << 32) + 5;  // beyond 32 bits of milliseconds: kept whole
  // Due times are negative counts of 100 ns units, 10000 to the millisecond. 3 s and 2999999 ns
  // truncate to 3002 ms and so to -30020000. 999999 ns truncate to 0 ms, which leaves a period of
  // 0 even though periodic was asked for.
  const struct {
    TimeSpec span;
    bool periodic;
    i64 dueTime;
    ui64 period;
  } cases[] = {
      {TimeSpec::FromMilliseconds(1500), true, -15000000, 1500},
      {TimeSpec::FromMilliseconds(1500), false, -15000000, 0},
      {TimeSpec(0, 999999), true, 0, 0},
      {TimeSpec(3, 2999999), false, -30020000, 0},
      {TimeSpec::FromMilliseconds(big), true, -big * 10000, static_cast<ui64>(big)},
  };
  for (const auto& c : cases) {
    timer.Start(c.span, c.periodic);
    const auto setting = timer.GetSystemTimer().last_setting();
    ASSERT_TRUE(setting.has_value());
    EXPECT_EQ(setting->due_time, c.dueTime) << c.span.ToMilliseconds();
    EXPECT_EQ(setting->period_ms, c.period) << c.span.ToMilliseconds();
    EXPECT_EQ(setting->window_ms, 0u);
    timer.Stop();
    EXPECT_FALSE(timer.IsRunning());
  }
  EXPECT_EQ(ThrownCode([&] { timer.Start(TimeSpec::Infinite, false); }), INVALID_PARAMETER);
}

TEST(TimerTest, ASpanUnderAMillisecondFiresAtOnce) {
  Alarms alarms;
  Timer timer(alarms, "at-once", false);
  timer.Start(TimeSpec(0, 999999), false);
  EXPECT_TRUE(alarms.WaitForCount(1));
}

TEST(TimerTest, PeriodicTimerFiresUntilStopped) {
  Alarms alarms;
  Timer timer(alarms, "periodic", false);
  timer.Start(TimeSpec::FromMilliseconds(10), true);
  ASSERT_TRUE(alarms.WaitForCount(3));
  EXPECT_TRUE(timer.IsRunning());
  timer.Stop();
  EXPECT_FALSE(timer.IsRunning());
  // An alarm may still be running after Stop, so the count settles only once this wait is over.
  // The 50 ms that follow would hold five more periods.
  ASSERT_TRUE(timer.WaitForCallbacks(TimeSpec::Infinite, false));
  const int count = alarms.Count();
  PassTime(TimeSpec::FromMilliseconds(50));
  EXPECT_TRUE(timer.WaitForCallbacks(TimeSpec::Infinite, false));
  EXPECT_EQ(alarms.Count(), count);
}

TEST(TimerTest, NonReentrantTimerSuppressesAlarmsWhileOneRuns) {
  test::GlobalSink global;  // in place before anything is logged
  Alarms alarms;
  const std::string name = test::UniqueName("busy-non-reentrant");
  const std::string warning = "Supressing non re-entrant Alarm call in '" + name + "'.\n";
  Latch entered(1);
  Latch release(1);
  // Keeps the first alarm running while the 5 ms period goes on, so later alarms find it busy and
  // are logged instead of run.
  alarms.hook = [&] {
    entered.CountDown();
    release.Wait();
  };
  Timer timer(alarms, name, false);
  timer.Start(TimeSpec::FromMilliseconds(5), true);
  ASSERT_TRUE(entered.Wait());
  ASSERT_TRUE(global.sink->WaitForMessage(warning, 2));
  // A zero wait only asks: false, because the first alarm is still held.
  EXPECT_FALSE(timer.WaitForCallbacks(TimeSpec::Zero, false));
  // Stop comes before the release. Otherwise another period could start a second alarm once the
  // first had ended, and the count of 1 would not hold.
  timer.Stop();
  release.CountDown();
  EXPECT_TRUE(timer.WaitForCallbacks(TimeSpec::Infinite, false));
  EXPECT_EQ(alarms.Count(), 1);
}

TEST(TimerTest, ReentrantAlarmsOverlap) {
  Alarms alarms;
  // Each alarm waits in the hook until two have arrived, so alarms run one after another could not
  // meet.
  Latch together(2);
  alarms.hook = [&] {
    together.CountDown();
    together.Wait();
  };
  Timer timer(alarms, "overlapping", true);
  timer.Start(TimeSpec::FromMilliseconds(5), true);
  ASSERT_TRUE(alarms.WaitForCount(2));
  timer.Stop();
  EXPECT_TRUE(timer.WaitForCallbacks(TimeSpec::Infinite, false));
}

TEST(TimerTest, DestructionWaitsForTheRunningAlarm) {
  Alarms alarms;
  Latch entered(1);
  Latch release(1);
  std::atomic<bool> finished{false};
  alarms.hook = [&] {
    entered.CountDown();
    release.Wait();
    finished.store(true);
  };
  auto timer = std::make_unique<Timer>(alarms, "destroyed-running", false);
  timer->Start(TimeSpec::Zero, false);
  ASSERT_TRUE(entered.Wait());
  // The destructor blocks while the alarm is held, so it runs on another thread and this one stays
  // free to release the alarm.
  auto destroying = std::async(std::launch::async, [&] { timer.reset(); });
  EXPECT_EQ(destroying.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.CountDown();
  ASSERT_EQ(destroying.wait_for(GENEROUS), std::future_status::ready);
  EXPECT_TRUE(finished.load());
}

// The pool lends the queue returned last, so an alarm lands behind a job left on that queue.
TEST(TimerTest, DestructionCancelsAQueuedAlarm) {
  Timer::JobQueuePool& pool = Timer::JobQueuePool::Instance();
  ASSERT_TRUE(pool.WaitForIdle(TimeSpec::FromSeconds(GENEROUS.count())));
  Latch entered(1);
  Latch release(1);
  {
    // The inner scope gives the queue back while its job is still blocked. The pool then counts as
    // idle although that queue's worker is busy.
    RefCounted::SharedPtr<JobQueue> queue = pool.GetJobQueue(0, TimeSpec::Zero);
    ASSERT_TRUE(queue);
    queue->EnqJob(test::MakeJob([&] {
                    entered.CountDown();
                    release.Wait();
                  }),
                  false, TimeSpec::Infinite);
  }
  ASSERT_TRUE(entered.Wait());
  ASSERT_TRUE(pool.IsIdle());

  Alarms alarms;
  auto timer = std::make_unique<Timer>(alarms, "destroyed-queued", false);
  timer->Start(TimeSpec::Zero, false);
  // The alarm borrowed the queue; destruction's Stop waits until it is enqueued there.
  const auto limit = std::chrono::steady_clock::now() + GENEROUS;
  while (pool.IsIdle() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_FALSE(pool.IsIdle());
  auto destroying = std::async(std::launch::async, [&] { timer.reset(); });
  EXPECT_EQ(destroying.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.CountDown();
  ASSERT_EQ(destroying.wait_for(GENEROUS), std::future_status::ready);
  // The alarm was waiting behind the blocked job when the timer was destroyed, so it was dropped
  // without running.
  EXPECT_EQ(alarms.Count(), 0);
  EXPECT_TRUE(pool.WaitForIdle(TimeSpec::FromSeconds(GENEROUS.count())));
}

TEST(TimerTest, AlarmIsSkippedWhenEveryPoolQueueIsLent) {
  Timer::JobQueuePool& pool = Timer::JobQueuePool::Instance();
  ASSERT_TRUE(pool.WaitForIdle(TimeSpec::FromSeconds(GENEROUS.count())));
  std::vector<RefCounted::SharedPtr<JobQueue>> lent;
  // Borrows without waiting until the pool has nothing left to lend; the references in lent keep
  // the queues out.
  while (RefCounted::SharedPtr<JobQueue> queue = pool.GetJobQueue(0, TimeSpec::Zero)) {
    lent.push_back(std::move(queue));
  }
  EXPECT_EQ(lent.size(), 100u);

  test::GlobalSink global;  // in place before anything is logged
  Alarms alarms;
  const std::string name = test::UniqueName("starved");
  Timer timer(alarms, name, true);
  timer.Start(TimeSpec::Zero, false);
  EXPECT_TRUE(global.sink->WaitForMessage("Unable to acquire a '" + name +
                                          "' worker, skipping Alarm call.\n"));
  // Dropping the references returns the queues. The same timer can then be started again, so a
  // skipped alarm does not disable it.
  lent.clear();
  EXPECT_TRUE(pool.IsIdle());
  timer.Start(TimeSpec::Zero, false);
  EXPECT_TRUE(alarms.WaitForCount(1));
}

}  // namespace
}  // namespace util
}  // namespace ostrel
