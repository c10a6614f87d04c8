/*
 * Covers a run loop whose Start executes queued jobs on the calling thread and returns after Stop.
 * Jobs left pending by a Stop without cancelling stay queued for the next Start, and a Stop also
 * wakes a Start that is parked on a pause. The loop counts as running from construction until it
 * is stopped, whether or not Start was called.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "RunLoopTestUtil.h"
#include "ostrel/util/ThreadRunLoop.h"

namespace ostrel {
namespace util {
namespace {

using test::Fifo;
using test::JobPtr;
using test::MakeJob;
using test::ThrownCode;

TEST(ThreadRunLoop, ANeverStartedLoopCountsAsRunning) {
  ThreadRunLoop loop("never", Fifo());
  EXPECT_TRUE(loop.IsRunning());
  const JobPtr job = MakeJob([] {});
  loop.EnqJob(job, false, TimeSpec::Infinite);
  // Waited on until the limit, although nothing runs it.
  EXPECT_FALSE(loop.WaitForJob(job, TimeSpec::FromMilliseconds(20)));
  EXPECT_EQ(ThrownCode([] { ThreadRunLoop("null", test::PolicyPtr()); }), test::INVALID_PARAMETER);
}

TEST(ThreadRunLoop, StopWithoutCancellingEndsStartAfterTheCurrentJob) {
  ThreadRunLoop loop("resume", Fifo());
  std::vector<int> ran;
  // The first job stops the loop from inside, so Start returns after it and leaves the second job
  // untouched.
  loop.EnqJob(MakeJob([&] {
                ran.push_back(0);
                loop.Stop(false, false);
              }),
              false, TimeSpec::Infinite);
  const JobPtr second = MakeJob([&] { ran.push_back(1); });
  loop.EnqJob(second, false, TimeSpec::Infinite);
  loop.Start();
  EXPECT_EQ(ran, std::vector<int>{0});
  EXPECT_FALSE(loop.IsRunning());
  EXPECT_EQ(second->GetState(), RunLoop::Job::Pending);

  // The next Start runs what was left, on the calling thread.
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id runner;
  // The queue now holds the leftover job and then this one, so 1 is recorded before the loop stops
  // again.
  loop.EnqJob(MakeJob([&] {
                runner = std::this_thread::get_id();
                loop.Stop(false, false);
              }),
              false, TimeSpec::Infinite);
  loop.Start();
  EXPECT_EQ(ran, (std::vector<int>{0, 1}));
  EXPECT_EQ(runner, caller);
}

TEST(ThreadRunLoop, StopCancellingPendingJobsCompletesThemAtOnce) {
  ThreadRunLoop loop("cancel-pending", Fifo());
  test::ExpectStopCompletesPendingJobsCancelled(loop);
}

TEST(ThreadRunLoop, StopReleasesAStartParkedOnPause) {
  ThreadRunLoop loop("parked", Fifo());
  test::Latch inStart(1);
  const JobPtr first = MakeJob([&] { inStart.CountDown(); });
  loop.EnqJob(first, false, TimeSpec::Infinite);
  std::thread runner([&] { loop.Start(); });
  // Start is known to be executing jobs once the latch opens; the mere creation of the thread
  // would not show that.
  ASSERT_TRUE(inStart.Wait());
  // Once the first job is done the runner is in its loop, parked (or about to park) on the pause.
  ASSERT_TRUE(loop.Pause(false, TimeSpec::Infinite));
  const JobPtr held = MakeJob([] {});
  // Queued after the pause, so it cannot run. If Stop did not wake the parked Start, the join
  // below would never return.
  loop.EnqJob(held, false, TimeSpec::Infinite);
  loop.Stop(false, false);
  runner.join();
  EXPECT_EQ(held->GetState(), RunLoop::Job::Pending);
}

}  // namespace
}  // namespace util
}  // namespace ostrel
