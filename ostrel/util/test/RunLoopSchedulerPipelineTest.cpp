/*
 * Checks that RunLoopScheduler hands pipeline jobs and run-loop jobs to their targets in one
 * common deadline order. The job classes write to a shared AcceptLog from Reset, when a target
 * takes them, and count down its latch from Execute, so the tests see the order of enqueueing
 * apart from the order of running. That matters because a pipeline and a run loop work on
 * different threads, whose execution order proves nothing. The remaining tests cover refused
 * arguments, cancelling by the pipeline's id and a job that is still in the pipeline when its
 * entry falls due.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "LoggerTestUtil.h"
#include "RunLoopTestUtil.h"
#include "TimerTestUtil.h"
#include "ostrel/util/Event.h"
#include "ostrel/util/Pipeline.h"
#include "ostrel/util/RunLoopScheduler.h"

namespace ostrel {
namespace util {
namespace {

using test::Latch;
using test::RecordingTarget;
using test::ThrownCode;

// One stage, one worker: enough for scheduled jobs to pass through.
struct OneStagePipeline {
  explicit OneStagePipeline(const std::string& name)
      : stage{name + "0", test::Fifo(), 1},
        pipeline(&stage, &stage + 1, name,
                 RefCounted::SharedPtr<Pipeline::JobExecutionPolicy>(
                     new Pipeline::FIFOJobExecutionPolicy(test::UNLIMITED)),
                 1) {}

  // Declared before pipeline: members are initialized in declaration order, and the pipeline's
  // constructor is given the one-element range from &stage to &stage + 1.
  Pipeline::Stage stage;
  Pipeline pipeline;
};

// The order in which the scheduler's targets accepted their jobs, and when (monotonic clock).
struct AcceptLog {
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> guard(mutex);
    accepted.push_back(what);
    at.push_back(GetMonotonicTime());
  }

  // Guards accepted and at, which grow together, so that one index names the same job in both.
  std::mutex mutex;
  std::vector<std::string> accepted;
  std::vector<TimeSpec> at;
  // One count for each of the two jobs in the ordering test.
  Latch ran{2};
};

class LoggedRunLoopJob : public RunLoop::Job {
 public:
  explicit LoggedRunLoopJob(AcceptLog& log_) : Job("run-loop job"), log(log_) {}
  void Reset(const std::string& runLoopId) override {
    RunLoop::Job::Reset(runLoopId);
    log.Add(id);
  }
  void Execute(const std::atomic<bool>&) override { log.ran.CountDown(); }

 private:
  AcceptLog& log;
};

class LoggedPipelineJob : public Pipeline::Job {
 public:
  LoggedPipelineJob(Pipeline& pipeline, AcceptLog& log_) : Job(pipeline), log(log_) {}
  void Reset(const std::string& runLoopId) override {
    Pipeline::Job::Reset(runLoopId);
    // Only the call with the pipeline's own id is logged, so a Reset with any other run-loop id
    // adds no second entry.
    if (runLoopId == GetPipelineId()) log.Add("pipeline job");
  }
  void Execute(const std::atomic<bool>&) override { log.ran.CountDown(); }

 private:
  AcceptLog& log;
};

TEST(RunLoopSchedulerPipeline, RefusesNullJobsAndInfiniteDelays) {
  RunLoopScheduler scheduler;
  OneStagePipeline p("schp-refuse");
  EXPECT_EQ(ThrownCode([&] {
              scheduler.SchedulePipelineJob(RefCounted::SharedPtr<Pipeline::Job>(),
                                            TimeSpec::Zero, p.pipeline);
            }),
            test::INVALID_PARAMETER);
  AcceptLog log;
  EXPECT_EQ(ThrownCode([&] {
              scheduler.SchedulePipelineJob(
                  RefCounted::SharedPtr<Pipeline::Job>(new LoggedPipelineJob(p.pipeline, log)),
                  TimeSpec::Infinite, p.pipeline);
            }),
            test::INVALID_PARAMETER);
}

TEST(RunLoopSchedulerPipeline, PipelineAndRunLoopJobsAreEnqueuedInDeadlineOrder) {
  // Declared first and so destroyed last, because the jobs keep a reference to it.
  AcceptLog log;
  RecordingTarget target("schp-order");
  OneStagePipeline p("schp-order");
  RunLoopScheduler scheduler;
  const RefCounted::SharedPtr<Pipeline::Job> pipelineJob(new LoggedPipelineJob(p.pipeline, log));
  // Taken before the call, so the real deadline is at least this time plus 100 ms, and the check
  // below holds however slowly the scheduling runs.
  const TimeSpec before = GetMonotonicTime();
  EXPECT_EQ(scheduler.SchedulePipelineJob(pipelineJob, TimeSpec::FromMilliseconds(100),
                                          p.pipeline),
            pipelineJob->id);
  EXPECT_EQ(scheduler.ScheduleRunLoopJob(RefCounted::SharedPtr<RunLoop::Job>(
                                             new LoggedRunLoopJob(log)),
                                         TimeSpec::FromMilliseconds(50), target.queue),
            "run-loop job");
  // Both jobs have executed after this, so both have been accepted and at[1] exists.
  ASSERT_TRUE(log.ran.Wait());
  std::lock_guard<std::mutex> guard(log.mutex);
  EXPECT_EQ(log.accepted, (std::vector<std::string>{"run-loop job", "pipeline job"}));
  // Never before its deadline.
  EXPECT_FALSE(log.at[1] - before < TimeSpec::FromMilliseconds(100));
  ASSERT_TRUE(p.pipeline.WaitForJob(pipelineJob, TimeSpec::Infinite));
  EXPECT_EQ(pipelineJob->GetDisposition(), RunLoop::Job::Succeeded);
}

TEST(RunLoopSchedulerPipeline, CancellingByThePipelinesIdRemovesItsEntries) {
  AcceptLog log;
  RecordingTarget target("schp-cancel");
  OneStagePipeline p("schp-cancel");
  RunLoopScheduler scheduler;
  std::vector<RefCounted::SharedPtr<Pipeline::Job>> jobs;
  for (int delay : {10, 20}) {
    jobs.emplace_back(new LoggedPipelineJob(p.pipeline, log));
    scheduler.SchedulePipelineJob(jobs.back(), TimeSpec::FromMilliseconds(delay), p.pipeline);
  }
  scheduler.ScheduleRunLoopJob(target.MakeJob(1), TimeSpec::FromMilliseconds(40), target.queue);
  // Takes out the entries for 10 and 20 ms and leaves the one for 40 ms, which belongs to another
  // queue.
  scheduler.CancelRunLoopJobs(p.pipeline.GetId());
  // Entries are enqueued in deadline order: had they stayed, they would have gone first.
  ASSERT_TRUE(target.WaitForRuns(1));
  std::lock_guard<std::mutex> guard(log.mutex);
  EXPECT_TRUE(log.accepted.empty());
  for (const auto& job : jobs) EXPECT_EQ(job->GetRunLoopId(), "");
}

TEST(RunLoopSchedulerPipeline, AJobStillOnItsWayIsLoggedAndDroppedAndLaterEntriesGo) {
  test::GlobalSink global;
  RecordingTarget target("schp-busy");
  OneStagePipeline p("schp-busy");
  RunLoopScheduler scheduler;
  Latch started(1);
  Event release(true);
  std::atomic<int> runs{0};
  const Pipeline::LambdaFunction hold[] = {[&](Pipeline::Job&, const std::atomic<bool>&) {
    runs.fetch_add(1);
    started.CountDown();
    release.Wait();
  }};
  const auto job = p.pipeline.EnqJob(std::begin(hold), std::end(hold), false, TimeSpec::Infinite);
  // From here on the job is known to be executing, so the entry scheduled next meets a job that is
  // still in the pipeline.
  ASSERT_TRUE(started.Wait());
  scheduler.SchedulePipelineJob(job.first, TimeSpec::Zero, p.pipeline);
  scheduler.ScheduleRunLoopJob(target.MakeJob(1), TimeSpec::FromMilliseconds(10), target.queue);
  // 0x57 is 87, the code an enqueue gives for a job that is already queued.
  EXPECT_TRUE(global.sink->WaitForPart("[0x57:87 - "));
  ASSERT_TRUE(target.WaitForRuns(1));
  release.Signal();
  ASSERT_TRUE(p.pipeline.WaitForJob(job.first, TimeSpec::Infinite));
  // The entry was dropped, not held back until the job became free: a later retry would have made
  // this 2.
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace util
}  // namespace ostrel
