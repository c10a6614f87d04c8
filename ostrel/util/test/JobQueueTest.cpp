#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LoggerTestUtil.h"
#include "RunLoopTestUtil.h"
#include "ostrel/util/JobQueue.h"

namespace ostrel {
namespace util {
namespace {

using test::CountThreadsNamed;
using test::Fifo;
using test::JobPtr;
using test::Latch;
using test::Lifo;
using test::MakeJob;
using test::ThrownCode;

// Counts the worker threads it prepared and let go. Must outlive the workers: tests wait for
// every worker to let go before it goes.
class CountingInitializer : public RunLoop::WorkerInitializer {
 public:
  void InitializeWorker() override {
    std::lock_guard<std::mutex> guard(mutex);
    threads.insert(gettid());
    ++initialized;
    changed.notify_all();
  }
  void UninitializeWorker() override {
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(threads.count(gettid()), 1u) << "let go on another thread";
    ++uninitialized;
    changed.notify_all();
  }
  // True once count workers let go; 30 s is a safety net, not a pace.
  bool WaitForUninitialized(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return uninitialized >= count; });
  }
  int Initialized() {
    std::lock_guard<std::mutex> guard(mutex);
    return initialized;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::set<pid_t> threads;
  int initialized = 0;
  int uninitialized = 0;
};

// A job that counts down started, then waits for release whatever happens to it.
struct HeldJob {
  Latch started{1};
  Event release{true};
  JobPtr job = MakeJob([this] {
    started.CountDown();
    release.Wait();
  });
};

TEST(JobQueue, WorkerThreadsAreNamedAfterTheQueue) {
  test::ExpectWorkerNames({{"jqnames", 3, {"jqnames-0", "jqnames-1", "jqnames-2"}},
                           {"jqsolo", 1, {"jqsolo"}}},
                          [](const char* name, ui64 workers) {
                            return std::make_unique<JobQueue>(name, Fifo(), workers);
                          });
  EXPECT_EQ(CountThreadsNamed("jqsolo-0"), 0u);
}

TEST(JobQueue, StartOnAQueueWithAllItsWorkersCreatesNoThread) {
  JobQueue queue("jqstart", Fifo(), 2);
  queue.Start();
  EXPECT_EQ(CountThreadsNamed("jqstart-0") + CountThreadsNamed("jqstart-1"), 2u);
  EXPECT_EQ(CountThreadsNamed("jqstart-2"), 0u);
}

TEST(JobQueue, ConstructionFailuresLeaveNothingRunning) {
  EXPECT_EQ(ThrownCode([] { JobQueue queue("zero", Fifo(), 0); }), test::INVALID_PARAMETER);
  EXPECT_EQ(ThrownCode([] { JobQueue queue("null", test::PolicyPtr(), 1); }),
            test::INVALID_PARAMETER);
  if (std::thread::hardware_concurrency() >= 32) GTEST_SKIP() << "processor 31 exists here";
  // No processor 31: the first worker cannot be bound to it.
  CountingInitializer initializer;
  EXPECT_EQ(ThrownCode([&] { JobQueue queue("unbound", Fifo(), 2, 0, 31, &initializer); }),
            test::INVALID_PARAMETER);
  EXPECT_EQ(initializer.Initialized(), 0);
}

TEST(JobQueue, OneWorkerRunsManyJobsInPolicyOrder) {
  constexpr int count = 2000;
  for (const bool lifo : {false, true}) {
    JobQueue queue("order", lifo ? Lifo() : Fifo(), 1);
    queue.Pause(false, TimeSpec::Zero);
    std::vector<int> order;
    for (int i = 0; i < count; ++i) {
      queue.EnqJob(MakeJob([&order, i] { order.push_back(i); }), false, TimeSpec::Infinite);
    }
    queue.Continue();
    ASSERT_TRUE(queue.WaitForIdle(TimeSpec::Infinite));
    ASSERT_EQ(order.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(order[i], lifo ? count - 1 - i : i) << i;
  }
}

TEST(JobQueue, WorkersRunJobsSideBySideAndCountThem) {
  constexpr int workers = 8;
  JobQueue queue("parallel", Fifo(), workers);
  // Every worker holds one job until all of them hold one.
  Latch allRunning(workers);
  std::atomic<int> sawTheOthers{0};
  for (int i = 0; i < workers; ++i) {
    queue.EnqJob(MakeJob([&] {
                   allRunning.CountDown();
                   if (allRunning.Wait()) ++sawTheOthers;
                 }),
                 false, TimeSpec::Infinite);
  }
  ASSERT_TRUE(queue.WaitForIdle(TimeSpec::Infinite));
  EXPECT_EQ(sawTheOthers.load(), workers);

  std::atomic<int> ran{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        queue.EnqJob(MakeJob([&] { ++ran; }), false, TimeSpec::Infinite);
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  ASSERT_TRUE(queue.WaitForIdle(TimeSpec::Infinite));
  EXPECT_EQ(ran.load(), 4000);
  EXPECT_EQ(queue.GetStats().totalJobs, 4000u + workers);
}

// Jobs queued at the back of an unlimited first-in-first-out queue arrive without its lock; every
// look at the pending jobs must see them where they would have been linked.
TEST(JobQueue, JobsQueuedWithoutTheLockAreSeenInOrderBehindJobsQueuedAtTheFront) {
  JobQueue queue("arrivals", Fifo(), 1);
  queue.Pause(false, TimeSpec::Infinite);
  std::vector<std::string> order;
  const auto recording = [&order](const char* name) {
    return MakeJob([&order, name] { order.push_back(name); });
  };
  const JobPtr a = recording("a");
  const JobPtr b = recording("b");
  const JobPtr c = recording("c");
  const JobPtr front = recording("front");
  queue.EnqJob(a, false, TimeSpec::Infinite);
  queue.EnqJob(b, false, TimeSpec::Infinite);
  queue.EnqJobFront(front, false, TimeSpec::Infinite);
  queue.EnqJob(c, false, TimeSpec::Infinite);

  EXPECT_FALSE(queue.IsIdle());
  EXPECT_EQ(queue.GetPendingJobCount(), 4u);
  RunLoop::JobList pending;
  queue.GetPendingJobs(pending);
  EXPECT_EQ(pending, (RunLoop::JobList{front, a, b, c}));
  EXPECT_EQ(queue.GetJob(c->id), c);
  EXPECT_TRUE(queue.CancelJob(b->id));

  queue.Continue();
  ASSERT_TRUE(queue.WaitForIdle(TimeSpec::Infinite));
  EXPECT_EQ(order, (std::vector<std::string>{"front", "a", "c"}));
  EXPECT_EQ(b->GetDisposition(), RunLoop::Job::Cancelled);
}

// A job that arrives just as the worker finds the queue empty and goes to sleep must wake it.
// Each job is queued a little later after the last one ran than the one before, so the arrivals
// sweep the worker's way from its last job into its sleep; only a lost wake-up reaches the limit.
TEST(JobQueue, AJobArrivingAsTheWorkerFallsAsleepWakesIt) {
  JobQueue queue("wake", Fifo(), 1);
  std::atomic<bool> ran{false};
  for (int i = 0; i < 20000; ++i) {
    ran.store(false);
    queue.EnqJob(MakeJob([&ran] { ran.store(true); }), false, TimeSpec::Infinite);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ran.load()) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "job " << i << " never ran";
      std::this_thread::yield();
    }
    for (volatile int spin = 0; spin < i % 500; spin = spin + 1) {
    }
  }
}

// Several threads queue at once, the worker running meanwhile: each thread's jobs run once, in
// the order that thread queued them.
TEST(JobQueue, JobsFromSeveralThreadsRunOnceInTheOrderEachThreadQueuedThem) {
  constexpr int producers = 4;
  constexpr int perProducer = 3000;
  JobQueue queue("several", Fifo(), 1);
  std::vector<std::vector<int>> ran(producers);  // written by the one worker only
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < perProducer; ++i) {
        queue.EnqJob(MakeJob([&ran, p, i] { ran[p].push_back(i); }), false, TimeSpec::Infinite);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(queue.WaitForIdle(TimeSpec::Infinite));
  for (int p = 0; p < producers; ++p) {
    ASSERT_EQ(ran[p].size(), static_cast<std::size_t>(perProducer)) << p;
    for (int i = 0; i < perProducer; ++i) ASSERT_EQ(ran[p][i], i) << p;
  }
}

TEST(JobQueue, StopWithoutCancellingKeepsPendingJobsForTheNextStart) {
  JobQueue queue("keep", Fifo(), 1);
  HeldJob running;
  const JobPtr pending = MakeJob([] {});
  queue.EnqJob(running.job, false, TimeSpec::Infinite);
  ASSERT_TRUE(running.started.Wait());
  queue.EnqJob(pending, false, TimeSpec::Infinite);

  queue.Stop(false, false);
  // Stopped at once, although the worker is still inside its job: nothing is waited for.
  EXPECT_FALSE(queue.IsRunning());
  EXPECT_TRUE(queue.IsIdle());
  EXPECT_FALSE(queue.WaitForIdle(TimeSpec::Infinite));
  EXPECT_FALSE(queue.WaitForJob(pending, TimeSpec::Infinite));

  running.release.Signal();
  ASSERT_TRUE(RunLoop::WaitForJobList({running.job}, TimeSpec::Infinite));
  // A job that set no disposition ends cancelled when the queue stopped under it.
  EXPECT_EQ(running.job->GetDisposition(), RunLoop::Job::Cancelled);
  EXPECT_EQ(pending->GetState(), RunLoop::Job::Pending);

  queue.Start();
  EXPECT_TRUE(queue.IsRunning());
  EXPECT_TRUE(queue.WaitForJob(pending, TimeSpec::Infinite));
  EXPECT_EQ(pending->GetDisposition(), RunLoop::Job::Succeeded);
}

TEST(JobQueue, StopCancellingPendingJobsReleasesTheirWaiters) {
  JobQueue queue("drain", Fifo(), 1);
  HeldJob running;
  queue.EnqJob(running.job, false, TimeSpec::Infinite);
  ASSERT_TRUE(running.started.Wait());
  test::ExpectStopCompletesPendingJobsCancelled(queue);
  EXPECT_EQ(running.job->GetDisposition(), RunLoop::Job::Unknown);  // not cancelled, still running
  running.release.Signal();
  ASSERT_TRUE(RunLoop::WaitForJobList({running.job}, TimeSpec::Infinite));
  EXPECT_EQ(running.job->GetDisposition(), RunLoop::Job::Cancelled);
}

TEST(JobQueue, DestroyingAQueueWithARunningJobCancelsItAndDoesNotWait) {
  CountingInitializer initializer;
  HeldJob running;
  const JobPtr pending = MakeJob([] {});
  {
    RefCounted::SharedPtr<JobQueue> queue(
        new JobQueue("destroyed", Fifo(), 1, 0, 0xFFFFFFFFu, &initializer));
    queue->EnqJob(running.job, false, TimeSpec::Infinite);
    ASSERT_TRUE(running.started.Wait());
    queue->EnqJob(pending, false, TimeSpec::Infinite);
  }
  // Gone while its job still runs (it waits for a release nobody gave yet).
  EXPECT_EQ(running.job->GetState(), RunLoop::Job::Running);
  EXPECT_EQ(running.job->GetDisposition(), RunLoop::Job::Cancelled);
  EXPECT_EQ(pending->GetState(), RunLoop::Job::Completed);
  EXPECT_EQ(pending->GetDisposition(), RunLoop::Job::Cancelled);

  running.release.Signal();
  EXPECT_TRUE(RunLoop::WaitForJobList({running.job}, TimeSpec::Infinite));
  // The worker leaves its loop and hands itself to the reaper.
  EXPECT_TRUE(initializer.WaitForUninitialized(1));
}

TEST(JobQueue, StopReleasesWorkersParkedOnPause) {
  CountingInitializer initializer;
  JobQueue queue("parked", Fifo(), 2, 0, 0xFFFFFFFFu, &initializer);
  queue.Pause(false, TimeSpec::Infinite);
  const JobPtr pending = MakeJob([] {});
  queue.EnqJob(pending, false, TimeSpec::Infinite);
  queue.Stop(false, false);
  EXPECT_TRUE(initializer.WaitForUninitialized(2));
  EXPECT_EQ(initializer.Initialized(), 2);
  EXPECT_EQ(pending->GetState(), RunLoop::Job::Pending);

  // Started again while still paused, the new workers wait for Continue.
  queue.Start();
  EXPECT_FALSE(queue.WaitForJob(pending, TimeSpec::FromMilliseconds(20)));
  queue.Continue();
  EXPECT_TRUE(queue.WaitForJob(pending, TimeSpec::Infinite));
  queue.Stop(false, false);
  EXPECT_TRUE(initializer.WaitForUninitialized(4));
}

TEST(JobQueue, AThrowingJobFailsAndTheWorkerGoesOn) {
  JobQueue queue("throwing", Fifo(), 1);
  const JobPtr throwing = MakeJob([] { throw std::runtime_error("worker job broke"); });
  const JobPtr after = MakeJob([] {});
  test::GlobalSink global;
  queue.EnqJob(throwing, false, TimeSpec::Infinite);
  queue.EnqJob(after, true, TimeSpec::Infinite);
  EXPECT_EQ(throwing->GetDisposition(), RunLoop::Job::Failed);
  EXPECT_EQ(after->GetDisposition(), RunLoop::Job::Succeeded);
  const auto written = global.Written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].message.rfind("worker job broke\nTraceback:\n", 0), 0u) << written[0].message;
}

}  // namespace
}  // namespace util
}  // namespace ostrel
