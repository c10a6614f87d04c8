/*
 * Checks Pipeline, which passes a job through a row of stages, each with its own queue and
 * workers, while routing workers take pending jobs and lead them from stage to stage. Tests build
 * a TestPipeline, give a HookJob its hooks and body, enqueue it and read back what it recorded.
 * Where a moment in the passage matters, a Hold or an event keeps the job in a stage, so the order
 * comes from signals, not sleeps. Hooks must be set before EnqJob, since pipeline threads read
 * them without a lock.
 */
#include "ostrel/util/Pipeline.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LoggerTestUtil.h"
#include "RunLoopTestUtil.h"
#include "ostrel/util/Event.h"

namespace ostrel {
namespace util {
namespace {

using test::Fifo;
using test::Latch;
using test::ThrownCode;
using test::UNLIMITED;

using PipelinePolicyPtr = RefCounted::SharedPtr<Pipeline::JobExecutionPolicy>;
using PipelineJobPtr = RefCounted::SharedPtr<Pipeline::Job>;

// maxJobs limits the jobs still pending; those already taken into a stage do not count towards it.
PipelinePolicyPtr PipelineFifo(ui64 maxJobs = UNLIMITED) {
  return PipelinePolicyPtr(new Pipeline::FIFOJobExecutionPolicy(maxJobs));
}

PipelinePolicyPtr PipelineLifo(ui64 maxJobs = UNLIMITED) {
  return PipelinePolicyPtr(new Pipeline::LIFOJobExecutionPolicy(maxJobs));
}

// Stages with one worker each (the thread takes the stage's name), or workers each.
std::vector<Pipeline::Stage> MakeStages(const std::vector<std::string>& names, ui64 workers = 1) {
  std::vector<Pipeline::Stage> stages;
  for (const std::string& name : names) {
    Pipeline::Stage stage;
    stage.name = name;
    stage.jobExecutionPolicy = Fifo();
    stage.workerCount = workers;
    stages.push_back(stage);
  }
  return stages;
}

// A pipeline over stages; a null stage array stands for an empty one.
struct TestPipeline {
  // stages is declared before pipeline and is therefore built first, which this initializer list
  // needs: pipeline is made from Begin() and stages.size(). With the defaults there is one routing
  // worker and one worker per stage, so jobs run one after another in each stage.
  TestPipeline(const std::vector<std::string>& names, const std::string& name = "pl",
               PipelinePolicyPtr policy = PipelineFifo(), ui64 workers = 1, ui64 stageWorkers = 1)
      : stages(MakeStages(names, stageWorkers)),
        pipeline(Begin(), Begin() + stages.size(), name, std::move(policy), workers) {}

  // data() of an empty vector may be null, and the constructor refuses a null begin. The static
  // array gives a valid address, and since size() is 0 begin and end are equal, so its element is
  // never read as a stage.
  const Pipeline::Stage* Begin() const {
    static const Pipeline::Stage none[1] = {};
    return stages.empty() ? none : stages.data();
  }

  std::vector<Pipeline::Stage> stages;
  Pipeline pipeline;
};

// Linux limits a thread name to 15 characters and a NUL, which is what the buffer holds; stage
// names that a test compares with this must fit in that.
std::string CurrentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A pipeline job whose route, hooks and body a test sets before enqueueing it, and which records
// every stage it runs in, with the thread that ran it.
class HookJob : public Pipeline::Job {
 public:
  using Body = std::function<void(HookJob& job, const std::atomic<bool>& done)>;

  explicit HookJob(Pipeline& pipeline) : Job(pipeline) {}

  std::function<ui64(HookJob&)> firstStage;
  std::function<ui64(HookJob&)> nextStage;
  std::function<void(HookJob&)> begin;
  std::function<void(HookJob&)> end;
  Body body;

  // Without a hook the base class decides: jobs then start at stage 0, go up by one and leave when
  // the number reaches the stage count.
  ui64 GetFirstStage() override { return firstStage ? firstStage(*this) : Job::GetFirstStage(); }
  ui64 GetNextStage() override { return nextStage ? nextStage(*this) : Job::GetNextStage(); }
  // Counts before calling the hook, so a hook that throws has still been counted, and calls it
  // with the mutex free, so it may use the accessors below.
  void Begin(const std::atomic<bool>&) override {
    Record(begins);
    if (begin) begin(*this);
  }
  void End(const std::atomic<bool>&) override {
    Record(ends);
    if (end) end(*this);
  }
  void Execute(const std::atomic<bool>& done) override {
    {
      // The scope ends before body runs. A body may block for long or call StagesRun() itself,
      // which would deadlock on this non-recursive mutex; and a body that throws leaves its run
      // recorded.
      std::lock_guard<std::mutex> guard(mutex);
      stagesRun.push_back(GetStage());
      threads.push_back(CurrentThreadName());
      // Holds for a first passage only: begins goes on counting, so in a second passage it is 2
      // and false is recorded.
      beganBeforeRun.push_back(begins == 1);
    }
    if (body) body(*this, done);
  }

  std::vector<ui64> StagesRun() const {
    std::lock_guard<std::mutex> guard(mutex);
    return stagesRun;
  }
  std::vector<std::string> Threads() const {
    std::lock_guard<std::mutex> guard(mutex);
    return threads;
  }
  std::vector<bool> BeganBeforeRun() const {
    std::lock_guard<std::mutex> guard(mutex);
    return beganBeforeRun;
  }
  int Begins() const {
    std::lock_guard<std::mutex> guard(mutex);
    return begins;
  }
  int Ends() const {
    std::lock_guard<std::mutex> guard(mutex);
    return ends;
  }

 private:
  void Record(int& counter) {
    std::lock_guard<std::mutex> guard(mutex);
    ++counter;
  }

  // Guards the three vectors and two counters below, not the hooks above.
  mutable std::mutex mutex;
  std::vector<ui64> stagesRun;
  std::vector<std::string> threads;
  std::vector<bool> beganBeforeRun;
  int begins = 0;
  int ends = 0;
};

using HookJobPtr = RefCounted::SharedPtr<HookJob>;

HookJobPtr MakeHookJob(Pipeline& pipeline) { return HookJobPtr(new HookJob(pipeline)); }

// Holds a job in one stage until released.
struct Hold {
  Latch started{1};
  // Stays signalled once set, so a job that passes the same body again is not held a second time.
  Event release{true};

  // Gives the job a body that counts down started, then holds the stage until released, and
  // enqueues it; true once the job is held there.
  bool Enqueue(Pipeline& pipeline, const HookJobPtr& job, ui64 stage = 0) {
    // The body refers to this Hold, which must therefore live until the body has left it; tests
    // wait for the job before their Hold goes. In stages other than the chosen one the body
    // returns at once.
    job->body = [this, stage](HookJob& self, const std::atomic<bool>&) {
      if (self.GetStage() != stage) return;
      started.CountDown();
      release.Wait();
    };
    // A refused job never reaches the body, so started is waited for only after EnqJob has
    // answered true.
    return pipeline.EnqJob(job, false, TimeSpec::Infinite) && started.Wait();
  }
};

// For jobs of a pipeline that is no longer running; the limit is a safety net, never a pace.
bool WaitForPassage(const HookJobPtr& job) {
  // The static wait looks at the jobs themselves; the member WaitForJob answers false without
  // waiting when the pipeline is stopped.
  return Pipeline::WaitForJobList(RunLoop::JobList{job}, TimeSpec::FromSeconds(30));
}

std::string FailureMessage(const RunLoop::Job& job) {
  // Without an exception the result is empty, which is what the table of failures expects for a
  // cancelled job.
  const auto exception = job.GetException();
  return exception ? exception->message : std::string();
}

TEST(Pipeline, AJobPassesEveryStageInOrderOnThatStagesThread) {
  TestPipeline p({"plStageA", "plStageB", "plStageC"});
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<bool> endSignalled;
  const auto stageFunction = [&](const std::string& call) {
    // call is copied because the parameter is gone when a worker runs this; mutex, calls and
    // endSignalled are captured by reference and outlive the job, as EnqJob waits for it.
    return [&, call](Pipeline::Job& job, const std::atomic<bool>&) {
      std::lock_guard<std::mutex> guard(mutex);
      calls.push_back(call + "@" + CurrentThreadName());
      // Nobody may take any moment of the passage for its end.
      endSignalled.push_back(job.completedEvent.Wait(TimeSpec::Zero) || job.IsPassageDone() ||
                             p.pipeline.WaitForJob(PipelineJobPtr(&job), TimeSpec::Zero));
    };
  };
  const Pipeline::LambdaFunction functions[] = {stageFunction("f"), stageFunction("g"),
                                                stageFunction("h")};
  // One function per stage, in stage order. Waiting is asked for, so what the functions wrote can
  // be read without the mutex afterwards.
  const auto [job, accepted] =
      p.pipeline.EnqJob(std::begin(functions), std::end(functions), true, TimeSpec::Infinite);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(calls, (std::vector<std::string>{"f@plStageA", "g@plStageB", "h@plStageC"}));
  EXPECT_EQ(endSignalled, (std::vector<bool>{false, false, false}));
  EXPECT_TRUE(job->IsPassageDone());
  EXPECT_EQ(job->GetState(), RunLoop::Job::Completed);
  EXPECT_EQ(job->GetDisposition(), RunLoop::Job::Succeeded);
  // Three stages are numbered 0 to 2; the stage count itself, 3, marks a job that has left.
  EXPECT_EQ(job->GetStage(), 3u);
  EXPECT_GT(job->GetStartTicks(), 0u);
  EXPECT_GE(job->GetEndTicks(), job->GetStartTicks());
  EXPECT_EQ(job->GetPipelineId(), p.pipeline.GetId());
  EXPECT_EQ(p.pipeline.GetStats().totalJobs, 1u);
  EXPECT_EQ(p.pipeline.GetStats().lastJob.id, job->id);

  // Begin once before the first stage's work, End once after the last.
  const HookJobPtr hooked = MakeHookJob(p.pipeline);
  ASSERT_TRUE(p.pipeline.EnqJob(hooked, true, TimeSpec::Infinite));
  EXPECT_EQ(hooked->StagesRun(), (std::vector<ui64>{0, 1, 2}));
  EXPECT_EQ(hooked->Threads(), (std::vector<std::string>{"plStageA", "plStageB", "plStageC"}));
  EXPECT_EQ(hooked->BeganBeforeRun(), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(hooked->Begins(), 1);
  EXPECT_EQ(hooked->Ends(), 1);
}

TEST(Pipeline, AJobChoosesItsRoute) {
  const ui64 stageCount = 3;
  const struct {
    const char* what;
    ui64 first;
    std::function<ui64(HookJob&)> next;
    std::vector<ui64> stagesRun;
  } cases[] = {
      {"start at stage 1", 1, nullptr, {1, 2}},
      {"leave after the first stage", 0, [&](HookJob&) { return stageCount; }, {0}},
      {"skip stage 1", 0, [](HookJob& job) { return job.GetStage() + 2; }, {0, 2}},
      {"repeat stage 1 once", 0,
       [](HookJob& job) {
         // At stage 1 with {0, 1} recorded the answer is 1 again; with {0, 1, 1} it is 2, and from
         // stage 2 it is 3, which ends the passage.
         return job.GetStage() == 1 && job.StagesRun().size() == 2 ? 1 : job.GetStage() + 1;
       },
       {0, 1, 1, 2}},
      {"first stage out of range", stageCount, nullptr, {}},
      {"first stage far out of range", stageCount + 5, nullptr, {}},
  };
  TestPipeline p({"plRoute0", "plRoute1", "plRoute2"});
  std::size_t succeeded = 0;
  for (const auto& c : cases) {
    const HookJobPtr job = MakeHookJob(p.pipeline);
    const ui64 first = c.first;
    job->firstStage = [first](HookJob&) { return first; };
    // A null function leaves nextStage empty, so HookJob falls back to the base class.
    job->nextStage = c.next;
    ASSERT_TRUE(p.pipeline.EnqJob(job, true, TimeSpec::Infinite)) << c.what;
    EXPECT_EQ(job->StagesRun(), c.stagesRun) << c.what;
    // A job whose first stage is out of range runs nothing: Begin is not called, End still is
    // once, and the disposition stays Unknown.
    const bool ran = !c.stagesRun.empty();
    EXPECT_EQ(job->Begins(), ran ? 1 : 0) << c.what;
    EXPECT_EQ(job->Ends(), 1) << c.what;
    // The stage is brought back to the count even when the hook answered 8 for three stages.
    EXPECT_EQ(job->GetStage(), stageCount) << c.what;
    EXPECT_EQ(job->GetDisposition(), ran ? RunLoop::Job::Succeeded : RunLoop::Job::Unknown)
        << c.what;
    if (ran) ++succeeded;
  }
  // Jobs that ran no stage are left out: four of the six cases count.
  EXPECT_EQ(p.pipeline.GetStats().totalJobs, succeeded);
}

TEST(Pipeline, FailureCancelAndThrowsInAStageEndThePassage) {
  const struct {
    const char* what;
    // Sets up the failure on a fresh job; it gets the pipeline too, for the case that cancels
    // through it.
    std::function<void(HookJob&, Pipeline&)> arrange;
    RunLoop::Job::Disposition disposition;
    const char* message;
    std::vector<ui64> stagesRun;
    bool loggedHere;  // a hook of the pipeline's own threw: the pipeline logs it
  } cases[] = {
      {"Fail in the body",
       [](HookJob& job, Pipeline&) {
         job.body = [](HookJob& self, const std::atomic<bool>&) {
           if (self.GetStage() == 0) self.Fail(Exception("f", "fn", 1, "b", -1, "failed here"));
         };
       },
       RunLoop::Job::Failed, "failed here", {0}, false},
      {"an Exception thrown by the body",
       [](HookJob& job, Pipeline&) {
         job.body = [](HookJob&, const std::atomic<bool>&) { OSTREL_UTIL_THROW_MESSAGE("thrown"); };
       },
       RunLoop::Job::Failed, "thrown", {0}, false},
      {"a standard exception thrown by the body",
       [](HookJob& job, Pipeline&) {
         job.body = [](HookJob&, const std::atomic<bool>&) { throw std::runtime_error("boom"); };
       },
       RunLoop::Job::Failed, "boom", {0}, false},
      {"Begin throws",
       [](HookJob& job, Pipeline&) { job.begin = [](HookJob&) { throw 42; }; },
       RunLoop::Job::Failed, "Caught unknown exception!", {0}, true},
      {"GetFirstStage throws",
       [](HookJob& job, Pipeline&) {
         job.firstStage = [](HookJob&) -> ui64 { throw std::runtime_error("no route"); };
       },
       RunLoop::Job::Failed, "no route", {}, true},
      {"GetNextStage throws",
       [](HookJob& job, Pipeline&) {
         job.nextStage = [](HookJob&) -> ui64 { throw std::runtime_error("lost"); };
       },
       RunLoop::Job::Failed, "lost", {0}, true},
      {"End throws after every stage succeeded",
       [](HookJob& job, Pipeline&) {
         // Both stages are done by now, yet a throwing End still turns the job into a failed one
         // with its message.
         job.end = [](HookJob&) { throw std::runtime_error("late"); };
       },
       RunLoop::Job::Failed, "late", {0, 1}, true},
      {"cancelled through the pipeline while running in the first stage",
       [](HookJob& job, Pipeline& pipeline) {
         job.body = [&pipeline](HookJob& self, const std::atomic<bool>&) {
           if (self.GetStage() != 0) return;
           EXPECT_TRUE(pipeline.GetJob(self.id));
           // The job is found and cancelled by id while its own body runs, so the pipeline can
           // hold no lock here that GetJob or CancelJob needs.
           EXPECT_TRUE(pipeline.CancelJob(self.id));
           // The body sees the cancellation.
           EXPECT_TRUE(self.cancelledEvent.Wait(TimeSpec::Zero));
         };
       },
       RunLoop::Job::Cancelled, "", {0}, false},
  };
  // Declared before the pipeline, so the manager is reset after the pipeline is destroyed.
  test::GlobalSink global;
  TestPipeline p({"plFail0", "plFail1"});
  for (const auto& c : cases) {
    const std::size_t mark = global.sink->Mark();
    const HookJobPtr job = MakeHookJob(p.pipeline);
    c.arrange(*job, p.pipeline);
    // WaitForJob answers true once the passage is over.
    ASSERT_TRUE(p.pipeline.EnqJob(job, true, TimeSpec::Infinite)) << c.what;
    EXPECT_EQ(job->GetDisposition(), c.disposition) << c.what;
    EXPECT_EQ(FailureMessage(*job), c.message) << c.what;
    EXPECT_EQ(job->StagesRun(), c.stagesRun) << c.what;
    EXPECT_EQ(job->Ends(), 1) << c.what;
    // Logging may lag behind the end of the passage, so the entry is waited for.
    if (c.loggedHere) {
      EXPECT_TRUE(global.sink->WaitForPart(c.message, mark)) << c.what;
    }
  }
  // None of them counts; the pipeline goes on.
  EXPECT_EQ(p.pipeline.GetStats().totalJobs, 0u);
  EXPECT_TRUE(p.pipeline.IsRunning());
  const HookJobPtr after = MakeHookJob(p.pipeline);
  ASSERT_TRUE(p.pipeline.EnqJob(after, true, TimeSpec::Infinite));
  EXPECT_EQ(after->GetDisposition(), RunLoop::Job::Succeeded);
}

// Repeating a stage is allowed, as the route table shows, but choosing a lower number fails the
// job. Here stage 2 answers 1: stage 1 is not run again, End is still called, and the stage number
// becomes 3 as for a job that left normally.
TEST(Pipeline, ARouteBackFailsTheJobInsteadOfTakingTheStagesLocksInReverse) {
  test::GlobalSink global;
  TestPipeline p({"plBack0", "plBack1", "plBack2"});
  const HookJobPtr job = MakeHookJob(p.pipeline);
  // Back from the last stage once; any further choice would go forward again.
  bool wentBack = false;
  job->nextStage = [&wentBack](HookJob& self) -> ui64 {
    // The flag makes the hook go back a single time, so a pipeline that allowed it would still
    // finish the job and the test would fail rather than hang.
    if (self.GetStage() != 2 || wentBack) return self.GetStage() + 1;
    wentBack = true;
    return 1;
  };
  ASSERT_TRUE(p.pipeline.EnqJob(job, true, TimeSpec::Infinite));
  EXPECT_TRUE(wentBack);
  EXPECT_EQ(job->StagesRun(), (std::vector<ui64>{0, 1, 2}));
  EXPECT_EQ(job->GetDisposition(), RunLoop::Job::Failed);
  const std::string message =
      "Pipeline (pl) job " + job->id + " may not go back from stage 2 to stage 1.";
  EXPECT_EQ(FailureMessage(*job), message);
  EXPECT_EQ(job->Ends(), 1);
  EXPECT_EQ(job->GetStage(), 3u);
  EXPECT_TRUE(global.sink->WaitForPart(message));
  EXPECT_EQ(p.pipeline.GetStats().totalJobs, 0u);

  // The pipeline goes on.
  const HookJobPtr after = MakeHookJob(p.pipeline);
  ASSERT_TRUE(p.pipeline.EnqJob(after, true, TimeSpec::Infinite));
  EXPECT_EQ(after->GetDisposition(), RunLoop::Job::Succeeded);
}

TEST(Pipeline, WaitsWithSpansBeyondEveryClockHaveNoLimit) {
  TestPipeline p({"plHuge0", "plHuge1"});
  // The largest i64 in the first field: a deadline made by adding the present time would overflow.
  const TimeSpec huge(std::numeric_limits<i64>::max(), 0);
  Hold hold;
  const HookJobPtr job = MakeHookJob(p.pipeline);
  ASSERT_TRUE(hold.Enqueue(p.pipeline, job));
  // Released while the waits run: a deadline wrapped into the past (or refused) would end them
  // before the passage does.
  std::thread releaser([&hold] { hold.release.Signal(); });
  // EXPECT, not ASSERT, while the thread runs: an early return would destroy a joinable
  // std::thread, which terminates the process.
  EXPECT_TRUE(p.pipeline.WaitForJob(job, huge));
  EXPECT_TRUE(p.pipeline.WaitForIdle(huge));
  releaser.join();
  EXPECT_EQ(job->GetDisposition(), RunLoop::Job::Succeeded);
  EXPECT_TRUE(Pipeline::WaitForJobList(RunLoop::JobList{job}, huge));
  EXPECT_TRUE(p.pipeline.Pause(false, huge));
}

// The cancel comes from inside GetNextStage, when stage 0 has already finished successfully. It
// must be carried into the hand-over: stage 1 never runs the job, which ends Cancelled and does
// not count.
TEST(Pipeline, ACancelThatMeetsTheJobChangingStagesIsKept) {
  TestPipeline p({"plMeet0", "plMeet1"});
  const HookJobPtr job = MakeHookJob(p.pipeline);
  // The first stage is done and has passed the job's test: the next stage is being chosen.
  job->nextStage = [&](HookJob& self) {
    EXPECT_TRUE(p.pipeline.CancelJob(self.id));
    return self.GetStage() + 1;
  };
  ASSERT_TRUE(p.pipeline.EnqJob(job, true, TimeSpec::Infinite));
  EXPECT_EQ(job->StagesRun(), (std::vector<ui64>{0}));
  EXPECT_EQ(job->GetDisposition(), RunLoop::Job::Cancelled);
  EXPECT_EQ(p.pipeline.GetStats().totalJobs, 0u);
}

TEST(Pipeline, BetweenStagesTheJobIsNeitherDoneNorAcceptable) {
  TestPipeline p({"plGap0", "plGap1"});
  const HookJobPtr job = MakeHookJob(p.pipeline);
  std::vector<bool> seen;
  OSTREL_UTIL_ERROR_CODE reEnqueue = 0;
  job->nextStage = [&](HookJob& self) {
    // Looks at the hand-over from stage 0 only, so seen gets exactly four values.
    if (self.GetStage() != 0) return self.GetStage() + 1;
    // The stage queue needs the job Completed to accept it next.
    seen.push_back(self.GetState() == RunLoop::Job::Completed);
    seen.push_back(self.IsPassageDone());
    // A second SharedPtr may be made from the bare pointer because the count is kept in the job
    // itself.
    seen.push_back(p.pipeline.WaitForJob(PipelineJobPtr(&self), TimeSpec::Zero));
    seen.push_back(self.completedEvent.Wait(TimeSpec::Zero));
    reEnqueue =
        ThrownCode([&] { p.pipeline.EnqJob(PipelineJobPtr(&self), false, TimeSpec::Zero); });
    return self.GetStage() + 1;
  };
  ASSERT_TRUE(p.pipeline.EnqJob(job, true, TimeSpec::Infinite));
  // In order: the state is Completed, the passage is not done, a zero wait for the job fails, and
  // the completion event is not signalled.
  EXPECT_EQ(seen, (std::vector<bool>{true, false, false, false}));
  EXPECT_EQ(reEnqueue, test::INVALID_PARAMETER);
  EXPECT_EQ(job->StagesRun(), (std::vector<ui64>{0, 1}));
  EXPECT_EQ(p.pipeline.GetStats().totalJobs, 1u);
}

TEST(Pipeline, AThreadWaitingOnTheCompletionEventWakesOnlyAtTheEndOfThePassage) {
  // Many stages make many hand-overs, and the waiters are blocked on the event during most.
  std::vector<std::string> names;
  for (int i = 0; i < 24; ++i) names.push_back("plWake" + std::to_string(i));
  TestPipeline p(names, "plWake");
  constexpr int jobCount = 4;
  std::vector<HookJobPtr> jobs;
  // All jobs exist before the first waiter starts, so the vector does not change while the threads
  // read it.
  for (int i = 0; i < jobCount; ++i) jobs.push_back(MakeHookJob(p.pipeline));
  Latch waiting(jobCount);
  std::vector<int> wakes(jobCount, 0);
  std::vector<std::thread> waiters;
  for (int i = 0; i < jobCount; ++i) {
    waiters.emplace_back([&, i] {
      // Tells that the thread is about to wait; enqueueing starts after all four have said so.
      waiting.CountDown();
      // A wake at a hand-over finds the passage still going and waits again.
      do {
        jobs[i]->completedEvent.Wait();
        ++wakes[i];
      } while (!jobs[i]->IsPassageDone());
    });
  }
  ASSERT_TRUE(waiting.Wait());
  for (const HookJobPtr& job : jobs) ASSERT_TRUE(p.pipeline.EnqJob(job, false, TimeSpec::Infinite));
  for (std::thread& waiter : waiters) waiter.join();
  for (int i = 0; i < jobCount; ++i) {
    // A second wake would mean that the event was signalled at a hand-over.
    EXPECT_EQ(wakes[i], 1) << i;
    EXPECT_EQ(jobs[i]->StagesRun().size(), names.size()) << i;
  }
}

// With a stage count of 0 the default first stage, 0, is already out of range. The job ends as in
// the route table: nothing runs, End is called once, the disposition is Unknown, and EnqJob with
// waiting still answers true.
TEST(Pipeline, APipelineWithoutStagesFinishesEveryJobAtOnce) {
  TestPipeline p({});
  const HookJobPtr job = MakeHookJob(p.pipeline);
  ASSERT_TRUE(p.pipeline.EnqJob(job, true, TimeSpec::Infinite));
  EXPECT_EQ(job->GetDisposition(), RunLoop::Job::Unknown);
  EXPECT_EQ(job->StagesRun(), std::vector<ui64>{});
  EXPECT_EQ(job->Ends(), 1);
  std::vector<RunLoop::Stats> stats;
  p.pipeline.GetStagesStats(stats);
  EXPECT_TRUE(stats.empty());
  EXPECT_EQ(ThrownCode([&] { p.pipeline.GetStageStats(0); }), test::INVALID_PARAMETER);
}

TEST(Pipeline, ConstructionRefusesBadArguments) {
  const std::vector<Pipeline::Stage> one = MakeStages({"plBad"});
  // Copies of the valid stage with one field spoiled each, so that field alone can cause the
  // refusal.
  std::vector<Pipeline::Stage> zeroWorkers = one;
  zeroWorkers[0].workerCount = 0;
  std::vector<Pipeline::Stage> noPolicy = one;
  noPolicy[0].jobExecutionPolicy = test::PolicyPtr();
  const Pipeline::Stage* b = one.data();
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"null begin", [&] { Pipeline x(nullptr, b + 1, "x", PipelineFifo(), 1); }},
      {"null end", [&] { Pipeline x(b, nullptr, "x", PipelineFifo(), 1); }},
      {"null policy", [&] { Pipeline x(b, b + 1, "x", PipelinePolicyPtr(), 1); }},
      {"no workers", [&] { Pipeline x(b, b + 1, "x", PipelineFifo(), 0); }},
      {"a stage without workers",
       [&] { Pipeline x(zeroWorkers.data(), zeroWorkers.data() + 1, "x", PipelineFifo(), 1); }},
      {"a stage without policy",
       [&] { Pipeline x(noPolicy.data(), noPolicy.data() + 1, "x", PipelineFifo(), 1); }},
      {"a policy for no jobs", [] { Pipeline::FIFOJobExecutionPolicy policy(0); }},
      {"a LIFO policy for no jobs", [] { Pipeline::LIFOJobExecutionPolicy policy(0); }},
  };
  // Each case must throw from a constructor, so none leaves a running pipeline behind.
  for (const auto& c : cases) EXPECT_EQ(ThrownCode(c.make), test::INVALID_PARAMETER) << c.what;
}

TEST(Pipeline, EnqueueAcceptsOnlyItsOwnJobsOnePassageAtATime) {
  TestPipeline p({"plOwn0"});
  TestPipeline other({"plOther0"});
  Hold hold;
  const HookJobPtr job = MakeHookJob(p.pipeline);
  EXPECT_EQ(ThrownCode([&] { p.pipeline.EnqJob(PipelineJobPtr(), false, TimeSpec::Zero); }),
            test::INVALID_PARAMETER);
  ASSERT_TRUE(hold.Enqueue(p.pipeline, job));
  for (const bool front : {false, true}) {
    const auto enqueue = [&](Pipeline& pipeline, const PipelineJobPtr& j) {
      return ThrownCode([&] {
        front ? pipeline.EnqJobFront(j, false, TimeSpec::Zero)
              : pipeline.EnqJob(j, false, TimeSpec::Zero);
      });
    };
    // job is still held in a stage, so its own pipeline refuses it for being on its way; the fresh
    // job of the other pipeline is refused for its owner alone.
    EXPECT_EQ(enqueue(p.pipeline, job), test::INVALID_PARAMETER) << front;
    EXPECT_EQ(enqueue(other.pipeline, job), test::INVALID_PARAMETER) << front;
    EXPECT_EQ(enqueue(p.pipeline, MakeHookJob(other.pipeline)), test::INVALID_PARAMETER) << front;
  }
  // Waiting for another pipeline's job is refused even if it was never enqueued.
  EXPECT_EQ(ThrownCode([&] { p.pipeline.WaitForJob(MakeHookJob(other.pipeline), TimeSpec::Zero); }),
            test::INVALID_PARAMETER);
  EXPECT_EQ(ThrownCode([&] { p.pipeline.WaitForJob(PipelineJobPtr(), TimeSpec::Zero); }),
            test::INVALID_PARAMETER);
  hold.release.Signal();
  ASSERT_TRUE(p.pipeline.WaitForJob(job, TimeSpec::Infinite));
  // Once it has left, it may pass again, from the start.
  ASSERT_TRUE(p.pipeline.EnqJobFront(job, true, TimeSpec::Infinite));
  // HookJob keeps its records across passages, so stage 0 shows twice and Begin has run twice.
  EXPECT_EQ(job->StagesRun(), (std::vector<ui64>{0, 0}));
  EXPECT_EQ(job->Begins(), 2);
  EXPECT_EQ(p.pipeline.GetStats().totalJobs, 2u);
}

TEST(Pipeline, AFullPendingListRefusesTheJobWithTheMaxJobsMessage) {
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {{"plFull", "plFull"}, {"", "no name"}};
  for (const auto& c : cases) {
    for (const bool lifo : {false, true}) {
      TestPipeline p({"plFull0"}, c.name, lifo ? PipelineLifo(2) : PipelineFifo(2));
      // One job on its way does not count.
      Hold hold;
      const HookJobPtr running = MakeHookJob(p.pipeline);
      ASSERT_TRUE(hold.Enqueue(p.pipeline, running));
      // The held job is still on its way, so Pause gives false with no time to wait, but the pause
      // holds: the next two jobs stay pending and fill the limit of 2.
      EXPECT_FALSE(p.pipeline.Pause(false, TimeSpec::Zero));
      ASSERT_TRUE(p.pipeline.EnqJob(MakeHookJob(p.pipeline), false, TimeSpec::Infinite));
      // Jobs put at the front count towards the same limit.
      ASSERT_TRUE(p.pipeline.EnqJobFront(MakeHookJob(p.pipeline), false, TimeSpec::Infinite));
      for (const bool front : {false, true}) {
        const HookJobPtr third = MakeHookJob(p.pipeline);
        try {
          front ? p.pipeline.EnqJobFront(third, false, TimeSpec::Infinite)
                : p.pipeline.EnqJob(third, false, TimeSpec::Infinite);
          ADD_FAILURE() << "accepted a third job";
        } catch (const Exception& exception) {
          EXPECT_EQ(exception.errorCode, -1);
          EXPECT_EQ(exception.message,
                    std::string("Pipeline (") + c.shown + ") max jobs (2) reached.");
        }
        // Nothing changed: the job was not taken.
        EXPECT_TRUE(third->IsPassageDone());
      }
      RunLoop::JobList pending;
      p.pipeline.GetPendingJobs(pending);
      EXPECT_EQ(pending.size(), 2u);
      hold.release.Signal();
      // The body leaves hold before hold goes.
      ASSERT_TRUE(p.pipeline.WaitForJob(running, TimeSpec::Infinite));
    }
  }
}

TEST(Pipeline, PoliciesOrderTheRouting) {
  const struct {
    const char* what;
    bool lifo;
    // Says for each job, in order of enqueueing, whether it goes in by EnqJobFront.
    std::vector<bool> front;
    std::vector<int> order;
  } cases[] = {
      {"FIFO", false, {false, false, false}, {0, 1, 2}},
      {"FIFO with a front job", false, {false, false, true}, {2, 0, 1}},
      {"LIFO", true, {false, false, false}, {2, 1, 0}},
      {"LIFO with a front job", true, {false, true, false}, {2, 1, 0}},
  };
  for (const auto& c : cases) {
    TestPipeline p({"plOrder0"}, "plOrder", c.lifo ? PipelineLifo() : PipelineFifo());
    // Nothing is on its way yet, so a zero limit is enough. While paused, the three jobs gather in
    // the list and the policy alone settles their order.
    EXPECT_TRUE(p.pipeline.Pause(false, TimeSpec::Zero));
    std::vector<int> order;
    std::mutex mutex;
    for (int i = 0; i < static_cast<int>(c.front.size()); ++i) {
      const HookJobPtr job = MakeHookJob(p.pipeline);
      // Jobs are numbered by enqueueing. FIFO with a front job: 0 and 1 queue up, 2 goes before
      // them, giving 2, 0, 1. LIFO with 1 at the front: 1 goes before 0, then 2 before both,
      // giving 2, 1, 0.
      job->body = [&, i](HookJob&, const std::atomic<bool>&) {
        std::lock_guard<std::mutex> guard(mutex);
        order.push_back(i);
      };
      c.front[i] ? p.pipeline.EnqJobFront(job, false, TimeSpec::Infinite)
                 : p.pipeline.EnqJob(job, false, TimeSpec::Infinite);
    }
    p.pipeline.Continue();
    ASSERT_TRUE(p.pipeline.WaitForIdle(TimeSpec::Infinite)) << c.what;
    EXPECT_EQ(order, c.order) << c.what;
  }
}

TEST(Pipeline, StopFinishesPendingJobsCancelledAndStopsJobsInStages) {
  TestPipeline p({"plStop0", "plStop1"});
  Hold hold;
  const HookJobPtr inStage = MakeHookJob(p.pipeline);
  ASSERT_TRUE(hold.Enqueue(p.pipeline, inStage));
  // The held job makes this give false, which is left unread; what counts is that later jobs stay
  // pending.
  p.pipeline.Pause(false, TimeSpec::Zero);
  std::vector<HookJobPtr> pending;
  for (int i = 0; i < 2; ++i) {
    pending.push_back(MakeHookJob(p.pipeline));
    ASSERT_TRUE(p.pipeline.EnqJob(pending.back(), false, TimeSpec::Infinite));
  }
  // A waiter without limit is released by the stop.
  std::thread waiter([&] {
    EXPECT_TRUE(Pipeline::WaitForJobList(RunLoop::JobList(pending.begin(), pending.end()),
                                         TimeSpec::Infinite));
  });

  // The second argument ends the pending jobs as Cancelled without running a stage, though End is
  // still called; the next test passes false and finds them kept.
  p.pipeline.Stop(false, true);
  EXPECT_FALSE(p.pipeline.IsRunning());
  waiter.join();
  for (const HookJobPtr& job : pending) {
    EXPECT_TRUE(job->IsPassageDone());
    EXPECT_EQ(job->GetDisposition(), RunLoop::Job::Cancelled);
    EXPECT_EQ(job->StagesRun(), std::vector<ui64>{});
    EXPECT_EQ(job->Ends(), 1);
  }
  // The job in the first stage was not cancelled, but its stage stopped: it goes no further.
  EXPECT_FALSE(inStage->IsPassageDone());
  hold.release.Signal();
  ASSERT_TRUE(WaitForPassage(inStage));
  EXPECT_EQ(inStage->GetDisposition(), RunLoop::Job::Cancelled);
  EXPECT_EQ(inStage->StagesRun(), (std::vector<ui64>{0}));
  EXPECT_TRUE(p.pipeline.IsIdle());
}

TEST(Pipeline, JobsLeftPendingByStopRunAfterTheNextStart) {
  TestPipeline p({"plRestart0"});
  // Without the pause the worker could take the job before Stop, and nothing would be left
  // pending.
  p.pipeline.Pause(false, TimeSpec::Zero);
  const HookJobPtr job = MakeHookJob(p.pipeline);
  ASSERT_TRUE(p.pipeline.EnqJob(job, false, TimeSpec::Infinite));
  // Stop also lets go of the workers parked by the pause.
  p.pipeline.Stop(false, false);
  EXPECT_FALSE(p.pipeline.IsRunning());
  // Not running: no wait, and idle whatever is pending.
  EXPECT_FALSE(p.pipeline.WaitForJob(job, TimeSpec::Infinite));
  EXPECT_FALSE(p.pipeline.WaitForIdle(TimeSpec::Infinite));
  EXPECT_TRUE(p.pipeline.IsIdle());
  // The pause is lifted before new workers start, so the job left pending can be routed at once.
  p.pipeline.Continue();
  p.pipeline.Start();
  EXPECT_TRUE(p.pipeline.IsRunning());
  ASSERT_TRUE(p.pipeline.WaitForJob(job, TimeSpec::Infinite));
  EXPECT_EQ(job->GetDisposition(), RunLoop::Job::Succeeded);
  EXPECT_TRUE(p.pipeline.WaitForIdle(TimeSpec::Zero));
}

TEST(Pipeline, DestroyingAPipelineCancelsItsJobsWithoutWaiting) {
  Hold hold;
  HookJobPtr job;
  {
    TestPipeline p({"plGone0", "plGone1"});
    job = MakeHookJob(p.pipeline);
    job->body = [&](HookJob& self, const std::atomic<bool>& done) {
      if (self.GetStage() != 0) return;
      hold.started.CountDown();
      // Nothing in the test cancels the job; the pipeline's destructor has to, or this would wait
      // for ever.
      self.cancelledEvent.Wait();
      EXPECT_TRUE(self.IsStopRequested(done));
    };
    ASSERT_TRUE(p.pipeline.EnqJob(job, false, TimeSpec::Infinite));
    ASSERT_TRUE(hold.started.Wait());
  }
  ASSERT_TRUE(WaitForPassage(job));
  EXPECT_EQ(job->GetDisposition(), RunLoop::Job::Cancelled);
  EXPECT_EQ(job->StagesRun(), (std::vector<ui64>{0}));
  EXPECT_EQ(job->Ends(), 1);
}

TEST(Pipeline, RoutingWorkersAreNamedAfterThePipeline) {
  // With several workers each name gets a dash and an index from 0; a single worker has the plain
  // name.
  test::ExpectWorkerNames({{"plNames", 2, {"plNames-0", "plNames-1"}}, {"plSolo", 1, {"plSolo"}}},
                          [](const char* name, ui64 workers) {
                            return std::make_unique<TestPipeline>(
                                std::vector<std::string>{"plNamesStage"}, name, PipelineFifo(),
                                workers);
                          });
}

// Selects the jobs whose id is in a list.
struct IdIn : RunLoop::EqualityTest {
  explicit IdIn(std::vector<std::string> ids_) : ids(std::move(ids_)) {}
  // An empty list selects nothing.
  bool operator()(const RunLoop::Job& job) const override {
    return std::find(ids.begin(), ids.end(), job.id) != ids.end();
  }
  std::vector<std::string> ids;
};

TEST(Pipeline, QueriesSeeJobsInStagesAsRunningAndWaitingOnesAsPending) {
  TestPipeline p({"plQuery0", "plQuery1"});
  Hold hold;
  const HookJobPtr inStage = MakeHookJob(p.pipeline);
  // Held in stage 1, so the job has been through stage 0 when this returns.
  ASSERT_TRUE(hold.Enqueue(p.pipeline, inStage, 1));
  // Keeps the next two jobs in the pending list, where the queries must find them.
  p.pipeline.Pause(false, TimeSpec::Zero);
  const HookJobPtr waiting = MakeHookJob(p.pipeline);
  const HookJobPtr other = MakeHookJob(p.pipeline);
  ASSERT_TRUE(p.pipeline.EnqJob(waiting, false, TimeSpec::Infinite));
  ASSERT_TRUE(p.pipeline.EnqJob(other, false, TimeSpec::Infinite));

  EXPECT_EQ(p.pipeline.GetJob(inStage->id), inStage);
  EXPECT_EQ(p.pipeline.GetJob(waiting->id), waiting);
  EXPECT_FALSE(p.pipeline.GetJob("not-a-job"));
  RunLoop::JobList pending, running, selected;
  p.pipeline.GetAllJobs(pending, running);
  EXPECT_EQ(pending, (RunLoop::JobList{waiting, other}));
  EXPECT_EQ(running, (RunLoop::JobList{inStage}));
  p.pipeline.GetJobs(IdIn({other->id, inStage->id}), selected);
  EXPECT_EQ(selected, (RunLoop::JobList{inStage, other}));
  EXPECT_FALSE(p.pipeline.IsIdle());
  EXPECT_FALSE(p.pipeline.WaitForIdle(TimeSpec::Zero));
  // The job is held until release is signalled, so a short limit is bound to pass first.
  EXPECT_FALSE(p.pipeline.WaitForJob(inStage->id, TimeSpec::FromMilliseconds(20)));
  EXPECT_FALSE(p.pipeline.WaitForJobs(IdIn({inStage->id}), TimeSpec::FromMilliseconds(20)));
  // An unknown id gives false at once; with no limit a wait would never end.
  EXPECT_FALSE(p.pipeline.WaitForJob("not-a-job", TimeSpec::Infinite));

  // The job in stage 1 leaves after it, cancelled; the cancelled pending one never runs.
  EXPECT_TRUE(p.pipeline.CancelJob(inStage->id));
  EXPECT_FALSE(p.pipeline.CancelJob("not-a-job"));
  p.pipeline.CancelJobs(IdIn({waiting->id}));
  hold.release.Signal();
  EXPECT_TRUE(p.pipeline.WaitForJobs(IdIn({inStage->id}), TimeSpec::Infinite));
  p.pipeline.Continue();
  EXPECT_TRUE(p.pipeline.WaitForIdle(TimeSpec::Infinite));
  EXPECT_EQ(inStage->GetDisposition(), RunLoop::Job::Cancelled);
  // Cancelled while in the last stage: it had run both, but the disposition still becomes
  // Cancelled.
  EXPECT_EQ(inStage->StagesRun(), (std::vector<ui64>{0, 1}));
  EXPECT_EQ(waiting->GetDisposition(), RunLoop::Job::Cancelled);
  EXPECT_EQ(waiting->StagesRun(), std::vector<ui64>{});
  EXPECT_EQ(other->GetDisposition(), RunLoop::Job::Succeeded);
  // A job that has left is no longer found by its id.
  EXPECT_FALSE(p.pipeline.CancelJob(other->id));
  EXPECT_TRUE(p.pipeline.IsIdle());
}

TEST(Pipeline, CancelAllKindsReachTheirLists) {
  const struct {
    const char* what;
    std::function<void(Pipeline&)> cancel;
    bool runningCancelled;
    bool pendingCancelled;
  } cases[] = {
      {"pending", [](Pipeline& p) { p.CancelPendingJobs(); }, false, true},
      {"running", [](Pipeline& p) { p.CancelRunningJobs(); }, true, false},
      {"all", [](Pipeline& p) { p.CancelAllJobs(); }, true, true},
      {"list",
       [](Pipeline& p) {
         RunLoop::JobList all;
         // Selects nothing and so leaves the list empty; the next two calls append to it, so
         // pending and running jobs end up together.
         p.GetJobs(IdIn({}), all);
         p.GetPendingJobs(all);
         p.GetRunningJobs(all);
         Pipeline::CancelJobList(all);
       },
       true, true},
  };
  for (const auto& c : cases) {
    TestPipeline p({"plCancel0", "plCancel1"});
    Hold hold;
    const HookJobPtr running = MakeHookJob(p.pipeline);
    ASSERT_TRUE(hold.Enqueue(p.pipeline, running));
    p.pipeline.Pause(false, TimeSpec::Zero);
    const HookJobPtr pending = MakeHookJob(p.pipeline);
    ASSERT_TRUE(p.pipeline.EnqJob(pending, false, TimeSpec::Infinite));
    c.cancel(p.pipeline);
    hold.release.Signal();
    p.pipeline.Continue();
    ASSERT_TRUE(p.pipeline.WaitForIdle(TimeSpec::Infinite));
    EXPECT_EQ(running->GetDisposition() == RunLoop::Job::Cancelled, c.runningCancelled) << c.what;
    // A cancelled job stops after the stage it is in, so the second stage is what tells the cases
    // apart.
    EXPECT_EQ(running->StagesRun().size(), c.runningCancelled ? 1u : 2u) << c.what;
    EXPECT_EQ(pending->GetDisposition() == RunLoop::Job::Cancelled, c.pendingCancelled) << c.what;
  }
}

TEST(Pipeline, PauseWaitsForTheJobsOnTheirWayAndHoldsNewOnesUntilContinue) {
  // One stage with two workers, so both jobs can be held in it at the same time.
  TestPipeline p({"plPause0"}, "plPause", PipelineFifo(), 1, 2);
  Latch started(2);
  Event release(true);
  std::vector<HookJobPtr> jobs;
  for (int i = 0; i < 2; ++i) {
    jobs.push_back(MakeHookJob(p.pipeline));
    jobs.back()->body = [&](HookJob&, const std::atomic<bool>&) {
      started.CountDown();
      release.Wait();
    };
    ASSERT_TRUE(p.pipeline.EnqJob(jobs.back(), false, TimeSpec::Infinite));
  }
  ASSERT_TRUE(started.Wait());
  // A limit that passes first gives false.
  EXPECT_FALSE(p.pipeline.Pause(false, TimeSpec::FromMilliseconds(20)));
  EXPECT_TRUE(p.pipeline.IsPaused());
  // Already paused: true at once, nothing collected.
  EXPECT_TRUE(p.pipeline.Pause(true, TimeSpec::Zero));
  p.pipeline.Continue();
  EXPECT_FALSE(p.pipeline.IsPaused());

  bool paused = false;
  std::thread pauser([&] { paused = p.pipeline.Pause(false, TimeSpec::Infinite); });
  while (!p.pipeline.IsPaused()) ThreadYield();
  // The loop above has seen the pause begin, so late stays pending, and it is enqueued before the
  // release to show that Pause does not wait for it.
  const HookJobPtr late = MakeHookJob(p.pipeline);
  ASSERT_TRUE(p.pipeline.EnqJob(late, false, TimeSpec::Infinite));
  release.Signal();
  pauser.join();
  EXPECT_TRUE(paused);
  for (const HookJobPtr& job : jobs) {
    EXPECT_TRUE(job->IsPassageDone());
    EXPECT_EQ(job->GetDisposition(), RunLoop::Job::Succeeded);
  }
  RunLoop::JobList pending;
  p.pipeline.GetPendingJobs(pending);
  EXPECT_EQ(pending, (RunLoop::JobList{late}));
  EXPECT_FALSE(p.pipeline.WaitForJob(late, TimeSpec::FromMilliseconds(20)));
  p.pipeline.Continue();
  EXPECT_TRUE(p.pipeline.WaitForJob(late, TimeSpec::Infinite));
  EXPECT_EQ(late->GetDisposition(), RunLoop::Job::Succeeded);
}

TEST(Pipeline, PauseWithCancelEndsTheJobsOnTheirWay) {
  TestPipeline p({"plPauseC0", "plPauseC1"});
  Hold hold;
  const HookJobPtr job = MakeHookJob(p.pipeline);
  job->body = [&](HookJob& self, const std::atomic<bool>&) {
    if (self.GetStage() != 0) return;
    hold.started.CountDown();
    // Waits for the cancel alone; Pause with true has to send it, or neither would return.
    self.cancelledEvent.Wait();
  };
  ASSERT_TRUE(p.pipeline.EnqJob(job, false, TimeSpec::Infinite));
  ASSERT_TRUE(hold.started.Wait());
  EXPECT_TRUE(p.pipeline.Pause(true, TimeSpec::Infinite));
  EXPECT_EQ(job->GetDisposition(), RunLoop::Job::Cancelled);
  EXPECT_EQ(job->StagesRun(), (std::vector<ui64>{0}));
}

TEST(Pipeline, StatisticsCoverPassagesAndEachStageItsOwnRuns) {
  TestPipeline p({"plStats0", "plStats1"}, "plStats");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(p.pipeline.EnqJob(MakeHookJob(p.pipeline), true, TimeSpec::Infinite));
  }
  // Fails in the second stage: counted by the first stage only.
  const HookJobPtr failing = MakeHookJob(p.pipeline);
  failing->body = [](HookJob& self, const std::atomic<bool>&) {
    // Stage 0 has counted its run as a success before this fails the job.
    if (self.GetStage() == 1) self.Fail(Exception("f", "fn", 1, "b", -1, "second"));
  };
  ASSERT_TRUE(p.pipeline.EnqJob(failing, true, TimeSpec::Infinite));

  const RunLoop::Stats stats = p.pipeline.GetStats();
  EXPECT_EQ(stats.id, p.pipeline.GetId());
  EXPECT_EQ(stats.id.size(), 32u);
  EXPECT_EQ(stats.name, "plStats");
  EXPECT_EQ(stats.totalJobs, 3u);
  std::vector<RunLoop::Stats> stages;
  p.pipeline.GetStagesStats(stages);
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[0].name, "plStats0");
  // Four runs in stage 0, three successes in stage 1, and three whole passages in the pipeline's
  // own count.
  EXPECT_EQ(stages[0].totalJobs, 4u);
  EXPECT_EQ(stages[1].name, "plStats1");
  EXPECT_EQ(stages[1].totalJobs, 3u);
  EXPECT_EQ(p.pipeline.GetStageStats(1).totalJobs, 3u);
  EXPECT_EQ(ThrownCode([&] { p.pipeline.GetStageStats(2); }), test::INVALID_PARAMETER);

  // Clears the counts of the pipeline and of its stages, but not the name.
  p.pipeline.ResetStats();
  EXPECT_EQ(p.pipeline.GetStats().totalJobs, 0u);
  EXPECT_EQ(p.pipeline.GetStats().name, "plStats");
  for (ui64 i = 0; i < 2; ++i) EXPECT_EQ(p.pipeline.GetStageStats(i).totalJobs, 0u);
}

TEST(Pipeline, RoutingWorkersRunTheWorkerInitializer) {
  // It must outlive the workers, which end after Stop has returned.
  struct Counting : RunLoop::WorkerInitializer {
    Latch initialized{2};
    Latch uninitialized{2};
    void InitializeWorker() override { initialized.CountDown(); }
    void UninitializeWorker() override { uninitialized.CountDown(); }
  } initializer;
  const std::vector<Pipeline::Stage> stages = MakeStages({"plInit0"});
  Pipeline pipeline(stages.data(), stages.data() + 1, "plInit", PipelineFifo(), 2,
                    Thread::PRIORITY_NORMAL, Thread::NO_AFFINITY, &initializer);
  EXPECT_TRUE(initializer.initialized.Wait());
  pipeline.Stop(true, true);
  // Without this wait the test could return, and initializer be destroyed, while a worker is still
  // to call it.
  EXPECT_TRUE(initializer.uninitialized.Wait());
}

TEST(Pipeline, ManyJobsFromManyThreadsAllLeaveOnceWhileSomeAreCancelled) {
  // Two routing workers and two workers in each stage, so passages overlap and cancels can meet
  // jobs at many points.
  TestPipeline p({"plMany0", "plMany1", "plMany2"}, "plMany", PipelineFifo(), 2, 2);
  constexpr int threads = 4;
  constexpr int perThread = 100;
  std::atomic<int> ends{0};
  // Sized here and not resized later; each producer appends to its own element, so no lock is
  // needed.
  std::vector<std::vector<HookJobPtr>> jobs(threads);
  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        const HookJobPtr job = MakeHookJob(p.pipeline);
        job->end = [&](HookJob&) { ends.fetch_add(1); };
        jobs[t].push_back(job);
        EXPECT_TRUE(p.pipeline.EnqJob(job, false, TimeSpec::Infinite));
        // i runs over 0, 3, up to 99, which is 34 of each 100 jobs. The result is not tested, as
        // the job may have left already.
        if (i % 3 == 0) p.pipeline.CancelJob(job->id);
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  ASSERT_TRUE(p.pipeline.WaitForIdle(TimeSpec::Infinite));
  std::size_t succeeded = 0;
  for (const auto& list : jobs) {
    for (const HookJobPtr& job : list) {
      ASSERT_TRUE(job->IsPassageDone());
      ASSERT_EQ(job->Ends(), 1);
      const auto disposition = job->GetDisposition();
      ASSERT_TRUE(disposition == RunLoop::Job::Succeeded || disposition == RunLoop::Job::Cancelled);
      if (disposition == RunLoop::Job::Succeeded) {
        ++succeeded;
        ASSERT_EQ(job->StagesRun(), (std::vector<ui64>{0, 1, 2}));
      }
    }
  }
  EXPECT_EQ(ends.load(), threads * perThread);
  // Successful passages alone count; how many there are depends on timing, so the number is taken
  // from the jobs.
  EXPECT_EQ(p.pipeline.GetStats().totalJobs, succeeded);
}

}  // namespace
}  // namespace util
}  // namespace ostrel
