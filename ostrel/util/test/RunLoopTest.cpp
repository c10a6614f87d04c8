/*
 * Exercises the RunLoop interface through ThreadRunLoop: enqueueing, waiting, pausing, cancelling,
 * statistics and failing jobs. A loop that has not been started keeps its jobs pending, which
 * several tests use to set up a fixed queue; Start() then runs it on the calling thread until a
 * job calls Stop. Other tests run the loop on a LoopThread and use BlockingJob to hold it at a
 * known point. A job moves from Pending to Completed and can be queued again only after that,
 * while its disposition tells separately how it ended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "LoggerTestUtil.h"
#include "RunLoopTestUtil.h"
#include "ostrel/util/RunLoop.h"
#include "ostrel/util/ThreadRunLoop.h"

namespace ostrel {
namespace util {
namespace {

using test::Fifo;
using test::JobPtr;
using test::Latch;
using test::LoopThread;
using test::MakeJob;
using test::ThrownCode;

// A job that counts down started when it runs, then waits until it is cancelled.
struct BlockingJob {
  Latch started{1};
  // The lambda captures this, so a BlockingJob must stay in place and outlive the run of its job.
  // Nothing but the cancelled event ends the wait, so a test has to cancel the job before it
  // leaves the scope.
  JobPtr job = JobPtr(new RunLoop::LambdaJob([this](RunLoop::Job& self, const std::atomic<bool>&) {
    started.CountDown();
    self.cancelledEvent.Wait(TimeSpec::Infinite);
  }));
};

// Selects the jobs whose id is in a list.
struct IdIn : RunLoop::EqualityTest {
  explicit IdIn(std::vector<std::string> ids_) : ids(std::move(ids_)) {}
  bool operator()(const RunLoop::Job& job) const override {
    for (const std::string& id : ids) {
      if (job.id == id) return true;
    }
    return false;
  }
  std::vector<std::string> ids;
};

TEST(RunLoop, EnqueueRefusesNullAndQueuedJobsWith87) {
  ThreadRunLoop first("first", Fifo());
  ThreadRunLoop second("second", Fifo());
  EXPECT_EQ(ThrownCode([&] { first.EnqJob(JobPtr(), false, TimeSpec::Infinite); }),
            test::INVALID_PARAMETER);
  const JobPtr job = MakeJob([] {});
  // True although the job has not run: without waiting, the result only says that it was accepted.
  // The loop is not started, so the job stays Pending for the checks below.
  ASSERT_TRUE(first.EnqJob(job, false, TimeSpec::Infinite));
  EXPECT_EQ(job->GetState(), RunLoop::Job::Pending);
  EXPECT_EQ(job->GetRunLoopId(), first.GetStats().id);
  // A queued job is refused by its own loop as well as by another one, at either end of the queue.
  for (ThreadRunLoop* loop : {&first, &second}) {
    EXPECT_EQ(ThrownCode([&] { loop->EnqJob(job, false, TimeSpec::Infinite); }),
              test::INVALID_PARAMETER);
    EXPECT_EQ(ThrownCode([&] { loop->EnqJobFront(job, false, TimeSpec::Infinite); }),
              test::INVALID_PARAMETER);
  }
  EXPECT_EQ(first.GetPendingJobCount(), 1u);

  // Once completed it may be queued again, anywhere.
  first.EnqJob(MakeJob([&] { first.Stop(false, false); }), false, TimeSpec::Infinite);
  // Runs on this thread and returns because of the stopping job, which the FIFO order places
  // behind the job under test.
  first.Start();
  ASSERT_EQ(job->GetState(), RunLoop::Job::Completed);
  EXPECT_EQ(job->GetDisposition(), RunLoop::Job::Succeeded);
  EXPECT_TRUE(second.EnqJob(job, false, TimeSpec::Infinite));
  EXPECT_EQ(job->GetRunLoopId(), second.GetStats().id);
}

TEST(RunLoop, ConcurrentEnqueuesOfOneJobAcceptItOnce) {
  // Neither loop is started, so an accepted job stays pending and cannot become free for a second
  // enqueue within its round.
  ThreadRunLoop loops[2] = {{"a", Fifo()}, {"b", Fifo()}};
  for (int round = 0; round < 50; ++round) {
    const JobPtr job = MakeJob([] {});
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        // A code of 0 means that nothing was thrown. Four threads compete, two for each loop, and
        // exactly one may win.
        if (ThrownCode([&] { loops[i % 2].EnqJob(job, false, TimeSpec::Infinite); }) == 0) {
          ++accepted;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(accepted.load(), 1);
  }
  // One accepted job in each of the 50 rounds; the refused enqueues left nothing behind in either
  // queue.
  EXPECT_EQ(loops[0].GetPendingJobCount() + loops[1].GetPendingJobCount(), 50u);
}

TEST(RunLoop, WaitsAnswerFromTheJobsStateAndTheLoopsRunningState) {
  ThreadRunLoop loop("waits", Fifo());
  const JobPtr job = MakeJob([] {});
  // Running (never started) and the job pending: a zero limit answers false at once.
  EXPECT_FALSE(loop.EnqJob(job, true, TimeSpec::Zero));
  EXPECT_FALSE(loop.WaitForJob(job, TimeSpec::FromMilliseconds(20)));
  EXPECT_FALSE(loop.WaitForJob(job->id, TimeSpec::Zero));
  // An id that is in no list answers false at once, even with an infinite limit.
  EXPECT_FALSE(loop.WaitForJob(std::string("unknown"), TimeSpec::Infinite));
  EXPECT_FALSE(loop.WaitForIdle(TimeSpec::FromMilliseconds(20)));
  EXPECT_FALSE(loop.IsIdle());

  ThreadRunLoop other("other", Fifo());
  // Waiting through a loop that does not hold the job is an error, not a timeout.
  EXPECT_EQ(ThrownCode([&] { other.WaitForJob(job, TimeSpec::Zero); }), test::INVALID_PARAMETER);
  EXPECT_EQ(ThrownCode([&] { loop.WaitForJob(JobPtr(), TimeSpec::Zero); }),
            test::INVALID_PARAMETER);

  // A loop that is not running is not waited on, and counts as idle.
  loop.Stop(false, false);
  EXPECT_FALSE(loop.WaitForJob(job, TimeSpec::Infinite));
  EXPECT_TRUE(loop.IsIdle());
  EXPECT_FALSE(loop.WaitForIdle(TimeSpec::Infinite));

  // Started again, the pending job runs.
  const JobPtr last = MakeJob([&] { loop.Stop(false, false); });
  // Queued behind the job left from before the stop, so that one runs first and then this one ends
  // the loop.
  loop.EnqJob(last, false, TimeSpec::Infinite);
  std::thread runner([&] { loop.Start(); });
  runner.join();
  // Both jobs completed before the join returned, so a zero limit is enough.
  EXPECT_TRUE(loop.WaitForJob(job, TimeSpec::Zero));
  EXPECT_TRUE(RunLoop::WaitForJobList({job, last}, TimeSpec::Zero));
}

TEST(RunLoop, EnqueueWithWaitReturnsOnceTheJobCompleted) {
  ThreadRunLoop loop("enqueue-wait", Fifo());
  // Declared after the loop, so it is destroyed before the loop it runs.
  LoopThread runner(loop);
  std::atomic<bool> ran{false};
  const JobPtr job = MakeJob([&] { ran = true; });
  EXPECT_TRUE(loop.EnqJob(job, true, TimeSpec::Infinite));
  EXPECT_TRUE(ran);
  // This overload wraps the lambda in a job and returns that job together with the result of the
  // wait.
  const auto lambda = loop.EnqJobFront([](RunLoop::Job&, const std::atomic<bool>&) {}, true,
                                       TimeSpec::FromSeconds(30));
  EXPECT_TRUE(lambda.second);
  EXPECT_EQ(lambda.first->GetDisposition(), RunLoop::Job::Succeeded);
}

TEST(RunLoop, PauseHoldsNewJobsAndContinueRunsThemInOrder) {
  ThreadRunLoop loop("pause", Fifo());
  LoopThread runner(loop);
  BlockingJob running;
  loop.EnqJob(running.job, false, TimeSpec::Infinite);
  ASSERT_TRUE(running.started.Wait());

  // The running job does not finish within a short limit; pausing again does not wait.
  EXPECT_FALSE(loop.Pause(false, TimeSpec::FromMilliseconds(20)));
  // The call above ran out of time, but the loop is paused all the same; false only means that a
  // job was still running.
  EXPECT_TRUE(loop.IsPaused());
  // The loop is already paused, so the request to cancel has no effect either: the running job
  // keeps the disposition Unknown.
  EXPECT_TRUE(loop.Pause(true, TimeSpec::Zero));
  EXPECT_EQ(running.job->GetDisposition(), RunLoop::Job::Unknown);

  std::vector<int> order;
  std::vector<JobPtr> held;
  for (int i = 0; i < 3; ++i) {
    // No lock is needed for order: the loop runs these jobs one after another, and this thread
    // reads the vector only while they are held or after the loop is idle.
    held.push_back(MakeJob([&order, i] { order.push_back(i); }));
    loop.EnqJob(held.back(), false, TimeSpec::Infinite);
  }
  // Lets the running job finish; the three held jobs must stay pending because the pause is still
  // in force.
  running.job->Cancel();
  ASSERT_TRUE(loop.WaitForJob(running.job, TimeSpec::Infinite));
  EXPECT_EQ(loop.GetPendingJobCount(), 3u);
  EXPECT_TRUE(order.empty());

  loop.Continue();
  EXPECT_FALSE(loop.IsPaused());
  ASSERT_TRUE(loop.WaitForIdle(TimeSpec::Infinite));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(RunLoop, PauseWithCancelMarksRunningJobsAndWaitsForThem) {
  ThreadRunLoop loop("pause-cancel", Fifo());
  LoopThread runner(loop);
  BlockingJob running;
  loop.EnqJob(running.job, false, TimeSpec::Infinite);
  ASSERT_TRUE(running.started.Wait());
  // Passing true cancels the running job. Without that the infinite wait could not end, since the
  // job waits for its own cancellation.
  EXPECT_TRUE(loop.Pause(true, TimeSpec::Infinite));
  EXPECT_EQ(running.job->GetState(), RunLoop::Job::Completed);
  EXPECT_EQ(running.job->GetDisposition(), RunLoop::Job::Cancelled);
  loop.Continue();
}

TEST(RunLoop, QueriesAndCancelsWalkBothLists) {
  ThreadRunLoop loop("queries", Fifo());
  LoopThread runner(loop);
  BlockingJob running;
  loop.EnqJob(running.job, false, TimeSpec::Infinite);
  ASSERT_TRUE(running.started.Wait());
  // A zero limit returns at once and leaves the blocking job running, which gives the queries one
  // running job and keeps the next two pending.
  loop.Pause(false, TimeSpec::Zero);
  bool ran = false;
  const JobPtr a = MakeJob([&] { ran = true; });
  const JobPtr b = MakeJob([&] { ran = true; });
  loop.EnqJob(a, false, TimeSpec::Infinite);
  loop.EnqJob(b, false, TimeSpec::Infinite);

  EXPECT_EQ(loop.GetRunningJobCount(), 1u);
  EXPECT_EQ(loop.GetPendingJobCount(), 2u);
  EXPECT_EQ(loop.GetJob(a->id), a);
  EXPECT_EQ(loop.GetJob(running.job->id), running.job);
  EXPECT_FALSE(loop.GetJob("none"));
  RunLoop::JobList pending, runningList, selected;
  loop.GetAllJobs(pending, runningList);
  EXPECT_EQ(pending, (RunLoop::JobList{a, b}));
  EXPECT_EQ(runningList, (RunLoop::JobList{running.job}));
  loop.GetJobs(IdIn({b->id, running.job->id}), selected);
  EXPECT_EQ(selected, (RunLoop::JobList{running.job, b}));  // running first

  EXPECT_TRUE(loop.CancelJob(a->id));
  EXPECT_FALSE(loop.CancelJob("none"));
  EXPECT_EQ(a->GetDisposition(), RunLoop::Job::Cancelled);
  EXPECT_EQ(loop.GetPendingJobCount(), 2u);  // cancelling never unlinks
  // Cancelled is not yet Completed: the paused loop has not taken the two jobs off its list, so
  // the wait times out.
  EXPECT_FALSE(loop.WaitForJobs(IdIn({a->id, b->id}), TimeSpec::FromMilliseconds(10)));

  loop.CancelAllJobs();
  EXPECT_EQ(running.job->GetDisposition(), RunLoop::Job::Cancelled);
  // The loop now removes the cancelled jobs and completes them without executing them, so ran
  // stays false.
  loop.Continue();
  EXPECT_TRUE(loop.WaitForJobs(IdIn({a->id, b->id, running.job->id}), TimeSpec::Infinite));
  EXPECT_FALSE(ran);
  EXPECT_EQ(b->GetDisposition(), RunLoop::Job::Cancelled);
  EXPECT_FALSE(loop.CancelJob(a->id));  // completed jobs are in no list
}

TEST(RunLoop, StatisticsCountSucceededJobsAndResetKeepsTheirNames) {
  ThreadRunLoop loop("stats", Fifo());
  // Cancelled while still pending, so it passes through the loop without being counted. Of the
  // seven jobs queued here, only the five in the middle end as Succeeded.
  const JobPtr cancelled = MakeJob([] {});
  loop.EnqJob(cancelled, false, TimeSpec::Infinite);
  cancelled->Cancel();
  for (int i = 0; i < 5; ++i) loop.EnqJob(MakeJob([] {}), false, TimeSpec::Infinite);
  loop.EnqJob(MakeJob([&] { loop.Stop(false, false); }), false, TimeSpec::Infinite);
  loop.Start();

  const RunLoop::Stats stats = loop.GetStats();
  EXPECT_EQ(stats.name, "stats");
  EXPECT_EQ(stats.id.size(), 32u);
  EXPECT_EQ(stats.totalJobs, 5u);  // the last one ends Cancelled: it stopped the loop
  EXPECT_FALSE(stats.lastJob.id.empty());
  EXPECT_LE(stats.minJob.totalTime, stats.maxJob.totalTime);
  EXPECT_GE(stats.lastJob.endTime, stats.lastJob.startTime);

  loop.ResetStats();
  const RunLoop::Stats reset = loop.GetStats();
  EXPECT_EQ(reset.id, stats.id);
  EXPECT_EQ(reset.name, "stats");
  EXPECT_EQ(reset.totalJobs, 0u);
  EXPECT_EQ(reset.totalJobTime, 0u);
  EXPECT_TRUE(reset.lastJob.id.empty());
}

TEST(RunLoop, AJobThatThrowsFailsAndIsReportedWithoutStoppingTheLoop) {
  ThreadRunLoop loop("throws", Fifo());
  // One case for each kind of throw: the library's exception, a standard exception, and a value
  // without any text, which gets a fixed message.
  const struct {
    const char* name;
    std::function<void()> body;
    const char* message;
  } cases[] = {
      {"exception", [] { OSTREL_UTIL_THROW_MESSAGE("job %d broke", 7); }, "job 7 broke"},
      {"standard", [] { throw std::runtime_error("standard broke"); }, "standard broke"},
      {"other", [] { throw 42; }, "Caught unknown exception!"},
  };
  std::vector<JobPtr> jobs;
  for (const auto& c : cases) {
    jobs.push_back(MakeJob(c.body));
    loop.EnqJob(jobs.back(), false, TimeSpec::Infinite);
  }
  // Queued last: Start() can only return if the loop survived the three failures before it.
  const JobPtr after = MakeJob([&] { loop.Stop(false, false); });
  loop.EnqJob(after, false, TimeSpec::Infinite);
  // Installed before Start(), which runs the jobs and logs their failures on this thread, so the
  // list is complete once it returns.
  test::GlobalSink global;
  loop.Start();
  const auto written = global.Written();
  ASSERT_EQ(written.size(), jobs.size());

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i]->GetState(), RunLoop::Job::Completed) << cases[i].name;
    EXPECT_EQ(jobs[i]->GetDisposition(), RunLoop::Job::Failed) << cases[i].name;
    ASSERT_TRUE(jobs[i]->GetException().has_value());
    EXPECT_EQ(jobs[i]->GetException()->message, cases[i].message);
    EXPECT_EQ(written[i].level, LoggerMgr::Error);
    // A search with rfind from position 0 finds only a match at the very start, so this is a
    // prefix test; the traceback that follows is not compared.
    EXPECT_EQ(written[i].message.rfind(std::string(cases[i].message) + "\nTraceback:\n", 0), 0u)
        << written[i].message;
  }
  EXPECT_EQ(after->GetState(), RunLoop::Job::Completed);
  // Failed jobs do not count, and the last job ends as Cancelled because it stopped the loop.
  EXPECT_EQ(loop.GetStats().totalJobs, 0u);
}

TEST(RunLoop, DroppingTheLastStateReferenceCompletesPendingJobsAsCancelled) {
  bool ran = false;
  const JobPtr job = MakeJob([&] { ran = true; });
  {
    // Never started, so the job is still pending when the only reference goes away at the end of
    // the block.
    RefCounted::SharedPtr<ThreadRunLoop> loop(new ThreadRunLoop("dropped", Fifo()));
    loop->EnqJob(job, false, TimeSpec::Infinite);
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(job->GetState(), RunLoop::Job::Completed);
  EXPECT_EQ(job->GetDisposition(), RunLoop::Job::Cancelled);
  // Needs no loop: the wait is answered by the job, which outlives the loop it was queued in.
  EXPECT_TRUE(RunLoop::WaitForJobList({job}, TimeSpec::Zero));
}

TEST(RunLoop, ManyThreadsEnqueueWhileTheLoopRuns) {
  ThreadRunLoop loop("many", Fifo());
  LoopThread runner(loop);
  std::atomic<int> ran{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) loop.EnqJob(MakeJob([&] { ++ran; }), false, TimeSpec::Infinite);
    });
  }
  // The producers must be finished before the wait for idle, because the loop may run empty
  // between two enqueues and count as idle too early.
  for (std::thread& producer : producers) producer.join();
  ASSERT_TRUE(loop.WaitForIdle(TimeSpec::Infinite));
  // Four producers with 500 jobs each.
  EXPECT_EQ(ran.load(), 2000);
  EXPECT_EQ(loop.GetStats().totalJobs, 2000u);
}

}  // namespace
}  // namespace util
}  // namespace ostrel
