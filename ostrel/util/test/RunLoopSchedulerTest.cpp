#include "ostrel/util/RunLoopScheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LoggerTestUtil.h"
#include "RunLoopTestUtil.h"
#include "TimerTestUtil.h"

namespace ostrel {
namespace util {
namespace {

using test::INVALID_PARAMETER;
using test::JobPtr;
using test::Latch;
using test::RecordingTarget;
using test::ThrownCode;

// The span from now until a point of the monotonic clock.
TimeSpec Until(const TimeSpec& point) { return point - GetMonotonicTime(); }

TEST(RunLoopSchedulerTest, RefusesNullJobsAndInfiniteDelays) {
  RunLoopScheduler scheduler;
  RecordingTarget target("sched-refuse");
  EXPECT_EQ(ThrownCode([&] { scheduler.ScheduleRunLoopJob(JobPtr(), TimeSpec::Zero, target.queue); }),
            INVALID_PARAMETER);
  EXPECT_EQ(ThrownCode([&] {
              scheduler.ScheduleRunLoopJob(target.MakeJob(1), TimeSpec::Infinite, target.queue);
            }),
            INVALID_PARAMETER);
}

// Every third entry (by deadline) is cancelled again, the head among them. A deadline is known
// to lie between the delay added to the times just before and just after its call, so the check
// holds however slowly the calls run.
TEST(RunLoopSchedulerTest, RunsManyEntriesInDeadlineOrderAndNeverEarly) {
  RunLoopScheduler scheduler;
  RecordingTarget target("sched-order");
  constexpr int COUNT = 150;
  std::vector<int> offsets;  // milliseconds after base, 2 ms apart
  for (int i = 0; i < COUNT; ++i) offsets.push_back(2 * i);
  std::shuffle(offsets.begin(), offsets.end(), std::mt19937(20240601));

  struct Bounds {
    TimeSpec earliest;
    TimeSpec latest;
  };
  std::map<int, Bounds> deadlines;
  std::vector<std::string> cancelled;
  const TimeSpec base = GetMonotonicTime() + TimeSpec::FromMilliseconds(150);
  for (int offset : offsets) {
    const TimeSpec before = GetMonotonicTime();
    const TimeSpec delay = base + TimeSpec::FromMilliseconds(offset) - before;
    const std::string id =
        scheduler.ScheduleRunLoopJob(target.MakeJob(offset), delay, target.queue);
    deadlines[offset] = Bounds{before + delay, GetMonotonicTime() + delay};
    EXPECT_EQ(id.size(), 32u);
    if (offset % 6 == 0) cancelled.push_back(id);
  }
  for (const std::string& id : cancelled) scheduler.CancelJob(id);

  const std::size_t expected = COUNT - COUNT / 3;
  ASSERT_TRUE(target.WaitForRuns(expected));
  const auto runs = target.Runs();
  ASSERT_EQ(runs.size(), expected);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const int tag = runs[i].tag;
    EXPECT_NE(tag % 6, 0) << "cancelled entry " << tag << " ran";
    EXPECT_FALSE(runs[i].at < deadlines[tag].earliest) << tag << " ran early";
    if (i > 0) {
      EXPECT_FALSE(deadlines[tag].latest < deadlines[runs[i - 1].tag].earliest)
          << tag << " ran after " << runs[i - 1].tag;
    }
  }
}

TEST(RunLoopSchedulerTest, AnEarlierEntryScheduledLaterRunsFirst) {
  RunLoopScheduler scheduler;
  RecordingTarget target("sched-earlier");
  scheduler.ScheduleRunLoopJob(target.MakeJob(200), TimeSpec::FromMilliseconds(200), target.queue);
  scheduler.ScheduleRunLoopJob(target.MakeJob(100), TimeSpec::FromMilliseconds(100), target.queue);
  scheduler.ScheduleRunLoopJob(target.MakeJob(300), TimeSpec::FromMilliseconds(300), target.queue);
  scheduler.ScheduleRunLoopJob(target.MakeJob(0), TimeSpec::Zero, target.queue);
  ASSERT_TRUE(target.WaitForRuns(4));
  EXPECT_EQ(target.Tags(), (std::vector<int>{0, 100, 200, 300}));
}

TEST(RunLoopSchedulerTest, EntriesDueTogetherGoOutOnOneAlarm) {
  RunLoopScheduler scheduler;
  RecordingTarget target("sched-together");
  const TimeSpec due = GetMonotonicTime() + TimeSpec::FromMilliseconds(30);
  for (int tag = 1; tag <= 3; ++tag) {
    scheduler.ScheduleRunLoopJob(target.MakeJob(tag), Until(due), target.queue);
  }
  ASSERT_TRUE(target.WaitForRuns(3));
  std::vector<int> tags = target.Tags();
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<int>{1, 2, 3}));
}

// What follows cancelled entries runs on time. (Whether the timer was re-armed at the cancel or
// only at the head's alarm is not visible from outside: the results are the same.)
TEST(RunLoopSchedulerTest, CancellingTheHeadAndAMiddleEntryLeavesTheOthersOnTime) {
  RunLoopScheduler scheduler;
  RecordingTarget target("sched-head");
  const TimeSpec start = GetMonotonicTime();
  const std::string head =
      scheduler.ScheduleRunLoopJob(target.MakeJob(1), TimeSpec::FromMilliseconds(40), target.queue);
  scheduler.ScheduleRunLoopJob(target.MakeJob(2), TimeSpec::FromMilliseconds(80), target.queue);
  const std::string middle =
      scheduler.ScheduleRunLoopJob(target.MakeJob(3), TimeSpec::FromMilliseconds(120), target.queue);
  scheduler.ScheduleRunLoopJob(target.MakeJob(4), TimeSpec::FromMilliseconds(160), target.queue);
  scheduler.CancelJob(head);
  scheduler.CancelJob(middle);
  scheduler.CancelJob("not-scheduled");
  ASSERT_TRUE(target.WaitForRuns(2));
  const auto runs = target.Runs();
  EXPECT_EQ(target.Tags(), (std::vector<int>{2, 4}));
  EXPECT_FALSE(runs[0].at < start + TimeSpec::FromMilliseconds(80));
}

TEST(RunLoopSchedulerTest, CancelRunLoopJobsRemovesEveryEntryOfThatLoop) {
  RunLoopScheduler scheduler;
  RecordingTarget cancelled("sched-gone");
  RecordingTarget kept("sched-kept");
  for (int tag = 1; tag <= 3; ++tag) {
    scheduler.ScheduleRunLoopJob(cancelled.MakeJob(tag), TimeSpec::FromMilliseconds(10 * tag),
                                 cancelled.queue);
  }
  scheduler.ScheduleRunLoopJob(kept.MakeJob(4), TimeSpec::FromMilliseconds(60), kept.queue);
  const IdString fifth =
      scheduler.ScheduleRunLoopJob(kept.MakeJob(5), TimeSpec::FromMilliseconds(70), kept.queue);
  scheduler.ScheduleRunLoopJob(kept.MakeJob(6), TimeSpec::FromMilliseconds(80), kept.queue);
  EXPECT_EQ(cancelled.queue.GetId(), cancelled.queue.GetStats().id);
  scheduler.CancelRunLoopJobs(cancelled.queue.GetId());
  // The entries left are still found by their job's id.
  scheduler.CancelJob(fifth);
  ASSERT_TRUE(kept.WaitForRuns(2));
  EXPECT_EQ(kept.Tags(), (std::vector<int>{4, 6}));
  EXPECT_TRUE(cancelled.Runs().empty());
}

// One job scheduled twice: a cancel by its id removes one of its entries, the other still runs
// (after the first-scheduled entries of other jobs, as its deadline says).
TEST(RunLoopSchedulerTest, CancelByIdRemovesOneEntryOfAJobScheduledTwice) {
  RunLoopScheduler scheduler;
  RecordingTarget target("sched-twice");
  const JobPtr job = target.MakeJob(1);
  const IdString id =
      scheduler.ScheduleRunLoopJob(job, TimeSpec::FromMilliseconds(20), target.queue);
  EXPECT_EQ(scheduler.ScheduleRunLoopJob(job, TimeSpec::FromMilliseconds(30), target.queue), id);
  scheduler.ScheduleRunLoopJob(target.MakeJob(2), TimeSpec::FromMilliseconds(50), target.queue);
  scheduler.CancelJob(id);
  ASSERT_TRUE(target.WaitForRuns(2));
  EXPECT_EQ(target.Tags(), (std::vector<int>{1, 2}));
  scheduler.CancelJob(id);  // nothing of it is left: harmless
}

// A delay whose deadline lies beyond every clock is kept, never falls due and leaves the timer
// to the entries that do, whether it sits behind them or becomes the head.
TEST(RunLoopSchedulerTest, AnEntryDueBeyondEveryClockNeverRunsNorBlocksTheOthers) {
  test::GlobalSink global;
  const std::size_t mark = global.sink->Mark();
  RunLoopScheduler scheduler;
  RecordingTarget target("sched-huge");
  const TimeSpec huge(std::numeric_limits<i64>::max(), 0);
  const std::string far = scheduler.ScheduleRunLoopJob(target.MakeJob(-1), huge, target.queue);
  EXPECT_EQ(far.size(), 32u);
  // The near entry's alarm leaves the far one as the head.
  scheduler.ScheduleRunLoopJob(target.MakeJob(1), TimeSpec::FromMilliseconds(10), target.queue);
  ASSERT_TRUE(target.WaitForRuns(1));
  // Cancelling the head makes the far one the head again.
  const std::string gone =
      scheduler.ScheduleRunLoopJob(target.MakeJob(-2), TimeSpec::FromSeconds(3600), target.queue);
  scheduler.CancelJob(gone);
  scheduler.ScheduleRunLoopJob(target.MakeJob(2), TimeSpec::Zero, target.queue);
  ASSERT_TRUE(target.WaitForRuns(2));
  EXPECT_EQ(target.Tags(), (std::vector<int>{1, 2}));
  scheduler.CancelJob(far);
  // Nothing failed on the way: a timer refusing the far entry's span (87) would be logged by the
  // alarm that ended, or thrown by the cancel.
  const auto written = global.Written();
  for (std::size_t i = mark; i < written.size(); ++i) {
    EXPECT_EQ(written[i].message.find("[0x57:87"), std::string::npos) << written[i].message;
  }
}

TEST(RunLoopSchedulerTest, DestructionDropsWaitingEntriesUnrun) {
  RecordingTarget target("sched-dropped");
  std::vector<JobPtr> jobs;
  {
    RunLoopScheduler scheduler;
    for (int tag = 1; tag <= 3; ++tag) {
      jobs.push_back(target.MakeJob(tag));
      scheduler.ScheduleRunLoopJob(jobs.back(), TimeSpec::FromMilliseconds(20), target.queue);
    }
  }
  RunLoopScheduler later;
  later.ScheduleRunLoopJob(target.MakeJob(4), TimeSpec::FromMilliseconds(60), target.queue);
  ASSERT_TRUE(target.WaitForRuns(1));
  EXPECT_EQ(target.Tags(), (std::vector<int>{4}));
  for (const JobPtr& job : jobs) EXPECT_EQ(job->GetState(), RunLoop::Job::Completed);
}

// An enqueue that fails inside the alarm is logged; the other due entries still go out.
TEST(RunLoopSchedulerTest, AFailingEnqueueIsLoggedAndSkipped) {
  test::GlobalSink global;
  RunLoopScheduler scheduler;
  RecordingTarget target("sched-failing");
  Latch entered(1);
  Latch release(1);
  const JobPtr blocker = test::MakeJob([&] {
    entered.CountDown();
    release.Wait();
  });
  scheduler.ScheduleRunLoopJob(blocker, TimeSpec::Zero, target.queue);
  ASSERT_TRUE(entered.Wait());
  // The same job again while it runs: its enqueue fails with 87.
  const TimeSpec due = GetMonotonicTime() + TimeSpec::FromMilliseconds(20);
  scheduler.ScheduleRunLoopJob(blocker, Until(due), target.queue);
  scheduler.ScheduleRunLoopJob(target.MakeJob(1), Until(due), target.queue);
  EXPECT_TRUE(global.sink->WaitForPart("[0x57:87 - "));
  release.CountDown();
  ASSERT_TRUE(target.WaitForRuns(1));
  EXPECT_EQ(target.Tags(), (std::vector<int>{1}));
}

TEST(RunLoopSchedulerTest, SchedulesAndCancelsFromManyThreads) {
  RunLoopScheduler scheduler;
  RecordingTarget target("sched-threads");
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 200;
  std::vector<std::future<void>> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.push_back(std::async(std::launch::async, [&, t] {
      std::mt19937 random(t);
      for (int i = 0; i < PER_THREAD; ++i) {
        // Every fourth entry lies far out and is cancelled again; the rest run soon.
        if (i % 4 == 0) {
          scheduler.CancelJob(scheduler.ScheduleRunLoopJob(
              target.MakeJob(-1), TimeSpec::FromSeconds(3600), target.queue));
        } else {
          scheduler.ScheduleRunLoopJob(target.MakeJob(t),
                                       TimeSpec::FromMilliseconds(random() % 20), target.queue);
        }
      }
    }));
  }
  for (auto& thread : threads) thread.get();
  const std::size_t expected = THREADS * PER_THREAD * 3 / 4;
  ASSERT_TRUE(target.WaitForRuns(expected));
  const auto tags = target.Tags();
  EXPECT_EQ(tags.size(), expected);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), -1), 0);
}

}  // namespace
}  // namespace util
}  // namespace ostrel
