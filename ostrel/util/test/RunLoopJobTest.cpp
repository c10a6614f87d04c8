/*
 * Exercises jobs together with the loops and queue that run them: how a job's disposition changes,
 * in which order and up to what limit a policy takes jobs, and whether job memory stays intact
 * under load. Tests of order fill a loop before Start, so that the result does not depend on
 * timing. Start blocks its thread until Stop is called, either by a job inside the loop or by
 * another thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "RunLoopTestUtil.h"
#include "ostrel/util/JobQueue.h"
#include "ostrel/util/RunLoop.h"
#include "ostrel/util/ThreadRunLoop.h"

namespace ostrel {
namespace util {
namespace {

using test::Fifo;
using test::JobPtr;
using test::Lifo;
using test::MakeJob;
using test::PolicyPtr;
using test::ThrownCode;

// These two stand for the done flag handed to a job, one never raised and one raised from the
// start. At namespace scope they can be used by lambdas that capture nothing.
std::atomic<bool> notDone{false};
std::atomic<bool> raisedDone{true};

TEST(RunLoopJob, NewJobIsCompletedWithUnknownDispositionAndUnsignalled) {
  const JobPtr job = MakeJob([] {});
  EXPECT_EQ(job->GetState(), RunLoop::Job::Completed);
  EXPECT_EQ(job->GetDisposition(), RunLoop::Job::Unknown);
  // A zero timeout polls the event instead of blocking on it.
  EXPECT_FALSE(job->completedEvent.Wait(TimeSpec::Zero));
  EXPECT_FALSE(job->cancelledEvent.Wait(TimeSpec::Zero));
  EXPECT_TRUE(job->GetRunLoopId().empty());
  EXPECT_FALSE(job->GetException().has_value());
  EXPECT_EQ(job->id.size(), 32u);
  EXPECT_NE(job->id, MakeJob([] {})->id);
}

TEST(RunLoopJob, DispositionChangesOnlyFromUnknownExceptByFail) {
  const Exception failure(__FILE__, "f", 1, "b", 5, "boom");
  // Each case drives a new job through its steps. Fail replaces a Cancelled disposition, yet the
  // signal from the earlier Cancel remains. Succeed with done raised ends as Cancelled but, unlike
  // Cancel, signals nothing.
  const struct {
    const char* name;
    std::function<void(RunLoop::Job&)> steps;
    RunLoop::Job::Disposition disposition;
    int cancelSignals;
  } cases[] = {
      {"cancel twice", [](RunLoop::Job& j) { j.Cancel(); j.Cancel(); }, RunLoop::Job::Cancelled, 1},
      {"succeed then cancel", [](RunLoop::Job& j) { j.Succeed(notDone); j.Cancel(); },
       RunLoop::Job::Succeeded, 0},
      {"cancel then fail", [&](RunLoop::Job& j) { j.Cancel(); j.Fail(failure); },
       RunLoop::Job::Failed, 1},
      {"fail then succeed", [&](RunLoop::Job& j) { j.Fail(failure); j.Succeed(notDone); },
       RunLoop::Job::Failed, 0},
      {"succeed while done", [](RunLoop::Job& j) { j.Succeed(raisedDone); },
       RunLoop::Job::Cancelled, 0},
  };
  for (const auto& c : cases) {
    const JobPtr job = MakeJob([] {});
    c.steps(*job);
    EXPECT_EQ(job->GetDisposition(), c.disposition) << c.name;
    // A successful wait uses up the signal; otherwise the loop below would never end.
    int signals = 0;
    while (job->cancelledEvent.Wait(TimeSpec::Zero)) ++signals;
    EXPECT_EQ(signals, c.cancelSignals) << c.name;
  }
}

TEST(RunLoopJob, FailKeepsACopyOfTheException) {
  const JobPtr job = MakeJob([] {});
  {
    // This exception is gone at the end of the block, so the later checks can pass only if the job
    // holds its own copy, including the second location added here.
    Exception failure(__FILE__, "f", 1, "b", 5, "boom");
    failure.AppendLocation("g", "h", 2, "c");
    job->Fail(failure);
  }
  const std::optional<Exception> kept = job->GetException();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->errorCode, 5);
  EXPECT_EQ(kept->message, "boom");
  EXPECT_EQ(kept->location.size(), 2u);
}

TEST(RunLoopJob, StopIsRequestedByDoneOrACancelledOrFailedDisposition) {
  const JobPtr job = MakeJob([] {});
  EXPECT_FALSE(job->IsStopRequested(notDone));
  EXPECT_TRUE(job->IsStopRequested(raisedDone));
  // With the flag still lowered, the disposition alone now asks for a stop.
  job->Cancel();
  EXPECT_TRUE(job->IsStopRequested(notDone));
}

TEST(RunLoopJob, EmptyFunctionAndZeroLimitAreRefusedWith87) {
  // The braces matter: with parentheses this would declare a function and construct no job.
  EXPECT_EQ(ThrownCode([] { RunLoop::LambdaJob job{RunLoop::LambdaJob::Function()}; }),
            test::INVALID_PARAMETER);
  EXPECT_EQ(ThrownCode([] { Fifo(0); }), test::INVALID_PARAMETER);
  EXPECT_EQ(ThrownCode([] { Lifo(0); }), test::INVALID_PARAMETER);
}

TEST(RunLoopJob, LambdaJobCancelledBeforeItRunsNeverCallsItsFunction) {
  ThreadRunLoop loop("cancelled", Fifo());
  bool called = false;
  const JobPtr job = MakeJob([&] { called = true; });
  loop.EnqJob(job, false, TimeSpec::Infinite);
  job->Cancel();
  // Start runs on this thread and needs a job that stops the loop, or it would not return. Under
  // the first-in policy this one comes after the cancelled job, so that job has had its turn by
  // the time Start returns.
  loop.EnqJob(MakeJob([&] { loop.Stop(false, false); }), false, TimeSpec::Infinite);
  loop.Start();
  EXPECT_FALSE(called);
  // A cancelled job still passes through the loop and ends in the Completed state; only its
  // disposition tells that it did not run.
  EXPECT_EQ(job->GetState(), RunLoop::Job::Completed);
  EXPECT_EQ(job->GetDisposition(), RunLoop::Job::Cancelled);
}

TEST(RunLoopJob, PoliciesRunManyJobsInTheirOrder) {
  constexpr int count = 2000;
  const struct {
    const char* name;
    PolicyPtr policy;
    bool lifo;
  } cases[] = {{"fifo", Fifo(), false}, {"lifo", Lifo(), true}};
  for (const auto& c : cases) {
    ThreadRunLoop loop(c.name, c.policy);
    std::vector<int> order;
    for (int i = 0; i < count; ++i) {
      // The number is captured by value because the job runs long after this iteration.
      loop.EnqJob(MakeJob([&order, i] { order.push_back(i); }), false, TimeSpec::Infinite);
    }
    // Jobs put at the front run before every other, the last put first.
    loop.EnqJobFront(MakeJob([&order] { order.push_back(-1); }), false, TimeSpec::Infinite);
    loop.EnqJobFront(MakeJob([&order] { order.push_back(-2); }), false, TimeSpec::Infinite);
    // Everything is queued before the runner starts.
    std::thread runner([&] { loop.Start(); });
    loop.WaitForIdle(TimeSpec::Infinite);
    loop.Stop(false, false);
    // Jobs append to order on the runner thread, so it is read only after this join.
    runner.join();

    std::vector<int> expected = {-2, -1};
    // With 2000 jobs, the last-in policy expects 1999 first and 0 last, and the first-in policy
    // the reverse. Both follow the two front jobs.
    for (int i = 0; i < count; ++i) expected.push_back(c.lifo ? count - 1 - i : i);
    EXPECT_EQ(order, expected) << c.name;
  }
}

TEST(RunLoopJob, FullPendingListRefusesWithTheMaxJobsMessage) {
  const struct {
    const char* name;
    const char* shown;
    PolicyPtr policy;
  } cases[] = {{"q", "q", Fifo(1)}, {"", "no name", Fifo(1)}, {"l", "l", Lifo(1)}};
  for (const auto& c : cases) {
    ThreadRunLoop loop(c.name, c.policy);
    // The loop is never started, so this job stays pending and uses up the limit of 1.
    ASSERT_TRUE(loop.EnqJob(MakeJob([] {}), false, TimeSpec::Infinite));
    const JobPtr refused = MakeJob([] {});
    // Both ends of the list must refuse, and the same job is offered twice to show that a refusal
    // leaves it usable.
    for (const bool front : {false, true}) {
      try {
        if (front) {
          loop.EnqJobFront(refused, false, TimeSpec::Infinite);
        } else {
          loop.EnqJob(refused, false, TimeSpec::Infinite);
        }
        ADD_FAILURE() << c.name << " accepted a second job";
      } catch (const Exception& exception) {
        EXPECT_EQ(exception.errorCode, -1);
        EXPECT_EQ(exception.message,
                  std::string("RunLoop (") + c.shown + ") max jobs (1) reached.");
      }
    }
    // The refused job is untouched and may go elsewhere.
    EXPECT_EQ(refused->GetState(), RunLoop::Job::Completed);
    EXPECT_TRUE(refused->GetRunLoopId().empty());
    EXPECT_EQ(loop.GetPendingJobCount(), 1u);
  }
}

TEST(RunLoopJob, RunningJobsDoNotCountTowardsTheLimit) {
  ThreadRunLoop loop("limit", Fifo(1));
  test::Latch started(1);
  Event release(true);
  loop.EnqJob(MakeJob([&] {
                started.CountDown();
                release.Wait();
              }),
              false, TimeSpec::Infinite);
  test::LoopThread runner(loop);
  // Waits until the first job has left the pending list and is running. Enqueuing sooner could
  // find the only place still taken and throw.
  ASSERT_TRUE(started.Wait());
  EXPECT_TRUE(loop.EnqJob(MakeJob([] {}), false, TimeSpec::Infinite));
  // The second job now fills the list while the first still blocks the loop, so a third is
  // refused.
  EXPECT_NE(ThrownCode([&] { loop.EnqJob(MakeJob([] {}), false, TimeSpec::Infinite); }), 0);
  // The first job waits on this event without a timeout, so the loop cannot move on until it is
  // signalled.
  release.Signal();
}

// A job whose payload (of Size bytes) holds its own number throughout its life, so that memory
// handed to two live jobs at once, or reused too early, shows as a wrong payload.
template <std::size_t Size>
class PayloadJob : public RunLoop::Job {
 public:
  PayloadJob(int number_, std::atomic<int>& live_, std::atomic<int>& ran_, std::atomic<int>& bad_)
      : number(number_), live(live_), ran(ran_), bad(bad_) {
    // Job 300 fills its payload with 300 & 0xFF = 44, the value that Check works out again from
    // number.
    std::memset(payload, number & 0xFF, sizeof payload);
    ++live;
  }
  ~PayloadJob() override {
    // Checks once more just before the memory is given back, which catches damage done after
    // Execute.
    Check();
    --live;
  }
  void Execute(const std::atomic<bool>&) override {
    Check();
    ++ran;
  }

 private:
  // Adds at most one to bad per call, however many bytes are wrong.
  void Check() {
    for (const unsigned char byte : payload) {
      if (byte != (number & 0xFF)) {
        ++bad;
        return;
      }
    }
  }

  const int number;
  // The counters belong to the test and must outlive every job, including one that a worker frees
  // after the queue went idle.
  std::atomic<int>& live;
  std::atomic<int>& ran;
  std::atomic<int>& bad;
  unsigned char payload[Size];
};

// Jobs are made on threads that then end, and run and freed on the queue's workers, in sizes
// from small to beyond what the job memory keeps for reuse; a second round reuses the blocks the
// first gave back.
TEST(RunLoopJob, JobsMadeOnThreadsThatEndRunOnceAndAreFreedWhole) {
  constexpr int producers = 6;
  constexpr int perProducer = 400;
  std::atomic<int> live{0};
  std::atomic<int> ran{0};
  std::atomic<int> bad{0};
  {
    // Declared inside a block so that the queue is destroyed before the totals are checked and
    // before the counters it feeds go away.
    JobQueue queue("job-memory", Fifo(), 2);
    for (int round = 0; round < 2; ++round) {
      std::vector<std::thread> threads;
      for (int p = 0; p < producers; ++p) {
        // The producer index is copied, since the loop changes it while the threads run.
        threads.emplace_back([&, p] {
          for (int i = 0; i < perProducer; ++i) {
            // Numbers are unique within a round: producer 2 at step 5 gets 2 * 400 + 5 = 805.
            const int number = p * perProducer + i;
            JobPtr job;
            // Every thread cycles through the three sizes, so blocks of different sizes are in use
            // side by side.
            switch (i % 3) {
              case 0: job = JobPtr(new PayloadJob<8>(number, live, ran, bad)); break;
              case 1: job = JobPtr(new PayloadJob<300>(number, live, ran, bad)); break;
              default: job = JobPtr(new PayloadJob<700>(number, live, ran, bad)); break;
            }
            queue.EnqJob(job, false, TimeSpec::Infinite);
          }
        });
      }
      // Joining comes first, as the queue could otherwise look idle while producers are still
      // adding jobs.
      for (std::thread& thread : threads) thread.join();
      EXPECT_TRUE(queue.WaitForIdle(TimeSpec::FromSeconds(30)));
    }
  }
  // Two rounds of 6 * 400 jobs make 4800 runs; a lost or repeated job changes the total.
  EXPECT_EQ(ran.load(), 2 * producers * perProducer);
  // A worker lets go of its last job just after the queue went idle.
  for (int i = 0; i < 1000 && live.load() != 0; ++i) {
    // Polls for at most 1000 * 10 ms, about ten seconds, after which the check below fails if a
    // job is still alive.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(live.load(), 0);
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace util
}  // namespace ostrel
