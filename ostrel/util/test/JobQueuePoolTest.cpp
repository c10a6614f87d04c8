/*
 * Checks a pool that lends job queues: how it grows, names, reuses and trims them, and how it
 * waits for them. A queue goes back to the pool when the last QueuePtr to it is dropped, so the
 * tests steer the pool by resetting pointers, leaving scopes or capturing a queue in its own job.
 * Queue names show which queue was lent, and latches hold jobs at known points so that checks on a
 * busy pool do not depend on timing.
 */
#include "ostrel/util/JobQueuePool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "RunLoopTestUtil.h"
#include "TimerTestUtil.h"

namespace ostrel {
namespace util {
namespace {

using test::Fifo;
using test::GENEROUS;
using test::INVALID_PARAMETER;
using test::JobPtr;
using test::Latch;
using test::MakeJob;
using test::ThrownCode;
using QueuePtr = RefCounted::SharedPtr<JobQueue>;

// Selects every job.
struct AnyJob : RunLoop::EqualityTest {
  bool operator()(const RunLoop::Job&) const override { return true; }
};

JobQueuePool MakePool(ui64 minimum, ui64 maximum, const std::string& name) {
  return JobQueuePool(minimum, maximum, name, Fifo(), 1, 0, 0xFFFFFFFFu, nullptr);
}

// The name is how the tests tell a queue that was lent again from a new one.
std::string NameOf(const QueuePtr& queue) { return queue->GetStats().name; }

// A queue lent at once (one attempt), or null.
QueuePtr Borrow(JobQueuePool& pool) { return pool.GetJobQueue(0, TimeSpec::Zero); }

TEST(JobQueuePoolTest, RefusesBadBounds) {
  // A minimum of zero is refused even with a usable maximum, and so is a minimum above the
  // maximum.
  const struct {
    ui64 minimum;
    ui64 maximum;
  } cases[] = {{0, 0}, {0, 3}, {2, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(ThrownCode([&] {
                JobQueuePool pool(c.minimum, c.maximum, "bad", Fifo(), 1, 0, 0xFFFFFFFFu,
                                  nullptr);
              }),
              INVALID_PARAMETER)
        << c.minimum << ".." << c.maximum;
  }
}

TEST(JobQueuePoolTest, GrowsToItsMaximumAndNamesQueuesFromOne) {
  JobQueuePool pool(1, 3, "grow", Fifo(), 1, 0, 0xFFFFFFFFu, nullptr);
  EXPECT_TRUE(pool.IsIdle());
  EXPECT_TRUE(pool.WaitForIdle(TimeSpec::Zero));

  std::vector<QueuePtr> lent;
  for (int i = 0; i < 3; ++i) lent.push_back(pool.GetJobQueue(0, TimeSpec::FromMilliseconds(100)));
  ASSERT_TRUE(lent[0] && lent[1] && lent[2]);
  EXPECT_EQ(NameOf(lent[0]), "grow-1");
  EXPECT_EQ(NameOf(lent[1]), "grow-2");
  EXPECT_EQ(NameOf(lent[2]), "grow-3");
  EXPECT_FALSE(pool.IsIdle());
  EXPECT_FALSE(pool.WaitForIdle(TimeSpec::Zero));

  // Exhausted: one attempt with retries 0; with retries 2 it sleeps twice first.
  EXPECT_FALSE(pool.GetJobQueue(0, TimeSpec::FromSeconds(60)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool.GetJobQueue(2, TimeSpec::FromMilliseconds(10)));
  // Two pauses of 10 ms make 20 ms the least possible time. No upper bound is checked, since a
  // busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_EQ(ThrownCode([&] { pool.GetJobQueue(1, TimeSpec::Infinite); }), INVALID_PARAMETER);

  // The workers of a one-worker queue carry the queue's name.
  for (const char* name : {"grow-1", "grow-2", "grow-3"}) {
    EXPECT_EQ(test::CountThreadsNamed(name), 1u) << name;
  }
}

TEST(JobQueuePoolTest, LendsTheLatestReturnedAndTrimsOnceAllAreBack) {
  JobQueuePool pool = MakePool(1, 3, "trim");
  QueuePtr first = Borrow(pool);
  QueuePtr second = Borrow(pool);
  QueuePtr third = Borrow(pool);

  // trim-1 and trim-2 back: nothing is trimmed while trim-3 is out, the latest comes first.
  first.Reset();
  second.Reset();
  EXPECT_FALSE(pool.IsIdle());
  QueuePtr again = Borrow(pool);
  QueuePtr older = Borrow(pool);
  EXPECT_EQ(NameOf(again), "trim-2");
  EXPECT_EQ(NameOf(older), "trim-1");

  // All back: only the latest returned (trim-3) stays; the next borrower after it gets a new one.
  again.Reset();
  older.Reset();
  third.Reset();
  EXPECT_TRUE(pool.IsIdle());
  QueuePtr kept = Borrow(pool);
  QueuePtr fresh = Borrow(pool);
  EXPECT_EQ(NameOf(kept), "trim-3");
  // The number goes on from the last one given out, so the name of a trimmed queue is not used
  // again.
  EXPECT_EQ(NameOf(fresh), "trim-4");
}

TEST(JobQueuePoolTest, AWaitingBorrowerGetsAQueueReturnedMeanwhile) {
  JobQueuePool pool = MakePool(1, 1, "wait");
  QueuePtr only = Borrow(pool);
  // With a pause of 1 ms, 100000 retries last at least 100 seconds, so the borrower is still
  // trying when the queue comes back. The test holds whether the thread starts before or after the
  // Reset.
  auto borrower = std::async(std::launch::async,
                             [&] { return pool.GetJobQueue(100000, TimeSpec::FromMilliseconds(1)); });
  only.Reset();
  ASSERT_EQ(borrower.wait_for(GENEROUS), std::future_status::ready);
  QueuePtr got = borrower.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(NameOf(got), "wait-1");
}

TEST(JobQueuePoolTest, AJobThatHoldsItsQueueKeepsItLent) {
  JobQueuePool pool = MakePool(1, 2, "hold");
  Latch release(1);
  {
    QueuePtr queue = Borrow(pool);
    // The job captures its own copy of the pointer, so after the block ends it holds the last
    // reference and the queue stays lent until the job is gone.
    queue->EnqJob(MakeJob([queue, &release] { release.Wait(); }), false, TimeSpec::Infinite);
  }
  EXPECT_FALSE(pool.IsIdle());
  EXPECT_FALSE(pool.WaitForIdle(TimeSpec::FromMilliseconds(20)));
  release.CountDown();
  EXPECT_TRUE(pool.WaitForIdle(TimeSpec::FromSeconds(GENEROUS.count())));
}

TEST(JobQueuePoolTest, AJobMayDropTheLastReferenceToItsOwnQueue) {
  JobQueuePool pool = MakePool(1, 2, "self");
  auto holder = std::make_shared<QueuePtr>(Borrow(pool));
  // This must be a reference: a copy would keep the queue lent, and the endless wait below would
  // not return. Once the job is enqueued the pointer may be reset at any moment, so it is not used
  // again.
  QueuePtr& queue = *holder;
  queue->EnqJob(MakeJob([holder] { holder->Reset(); }), false, TimeSpec::Infinite);
  EXPECT_TRUE(pool.WaitForIdle(TimeSpec::Infinite));
}

TEST(JobQueuePoolTest, AReturnedQueueStillRunsItsPendingJobsButIsNoLongerVisited) {
  JobQueuePool pool = MakePool(1, 2, "left");
  Latch entered(1);
  Latch release(1);
  Latch ran(1);
  {
    QueuePtr queue = Borrow(pool);
    // These jobs capture the latches but not the queue, so the end of the block returns the queue
    // while its first job is still blocked.
    queue->EnqJob(MakeJob([&] {
                    entered.CountDown();
                    release.Wait();
                  }),
                  false, TimeSpec::Infinite);
    queue->EnqJob(MakeJob([&] { ran.CountDown(); }), false, TimeSpec::Infinite);
  }
  // Waiting here makes sure that the first job is running when the pool is asked whether it is
  // idle.
  ASSERT_TRUE(entered.Wait());
  EXPECT_TRUE(pool.IsIdle());
  RunLoop::JobList jobs;
  pool.GetJobs(AnyJob(), jobs);
  EXPECT_TRUE(jobs.empty());
  release.CountDown();
  EXPECT_TRUE(ran.Wait());
}

TEST(JobQueuePoolTest, QueriesCancelsAndWaitsVisitTheLentQueues) {
  JobQueuePool pool = MakePool(1, 2, "visit");
  QueuePtr a = Borrow(pool);
  QueuePtr b = Borrow(pool);
  Latch entered(2);
  Latch release(1);
  std::atomic<int> ranPending{0};
  std::vector<JobPtr> pending;
  for (const QueuePtr& queue : {a, b}) {
    queue->EnqJob(MakeJob([&] {
                    entered.CountDown();
                    release.Wait();
                  }),
                  false, TimeSpec::Infinite);
    pending.push_back(MakeJob([&] { ++ranPending; }));
    queue->EnqJob(pending.back(), false, TimeSpec::Infinite);
  }
  ASSERT_TRUE(entered.Wait());

  RunLoop::JobList jobs;
  pool.GetJobs(AnyJob(), jobs);
  // Each of the two queues has one running and one pending job, so running jobs are counted too.
  EXPECT_EQ(jobs.size(), 4u);
  EXPECT_FALSE(pool.WaitForJobs(AnyJob(), TimeSpec::FromMilliseconds(20)));

  // The cancel must come before the release, or the workers could start the pending jobs first.
  pool.CancelJobs(AnyJob());
  release.CountDown();
  EXPECT_TRUE(pool.WaitForJobs(AnyJob(), TimeSpec::Infinite));
  for (const JobPtr& job : pending) {
    // A cancelled job also ends as Completed; only its disposition tells that it did not run.
    EXPECT_EQ(job->GetState(), RunLoop::Job::Completed);
    EXPECT_EQ(job->GetDisposition(), RunLoop::Job::Cancelled);
  }
  EXPECT_EQ(ranPending.load(), 0);
}

// Queues return themselves from their own workers while another thread visits the lent ones:
// the two lock orders must never meet.
TEST(JobQueuePoolTest, QueriesRaceWithQueuesReturningThemselves) {
  JobQueuePool pool = MakePool(1, 4, "race");
  std::atomic<bool> stop{false};
  std::thread visitor([&] {
    while (!stop.load()) {
      RunLoop::JobList jobs;
      pool.GetJobs(AnyJob(), jobs);
      pool.CancelJobs(AnyJob());
      pool.WaitForJobs(AnyJob(), TimeSpec::Zero);
    }
  });
  for (int i = 0; i < 500; ++i) {
    // All four queues may be lent for a moment, so the loop retries instead of expecting one at
    // once.
    QueuePtr queue = pool.GetJobQueue(1000, TimeSpec::FromMilliseconds(1));
    ASSERT_TRUE(queue);
    // The job and this loop both hold the queue, and whichever lets go last returns it, so returns
    // can come from either thread.
    queue->EnqJob(MakeJob([queue] {}), false, TimeSpec::Infinite);
  }
  // The visitor is stopped only after the pool is idle, so its calls overlap with the last returns
  // as well.
  EXPECT_TRUE(pool.WaitForIdle(TimeSpec::FromSeconds(GENEROUS.count())));
  stop.store(true);
  visitor.join();
}

TEST(JobQueuePoolTest, AnEmptyNameGivesUnnamedQueues) {
  JobQueuePool pool = MakePool(2, 2, "");
  QueuePtr a = Borrow(pool);
  QueuePtr b = Borrow(pool);
  // With no name to start from, no number is added either.
  EXPECT_EQ(NameOf(a), "");
  EXPECT_EQ(NameOf(b), "");
}

TEST(JobQueuePoolTest, ReleaseRefusesNull) {
  JobQueuePool pool = MakePool(1, 1, "null");
  EXPECT_EQ(ThrownCode([&] { pool.ReleaseJobQueue(nullptr); }), INVALID_PARAMETER);
}

}  // namespace
}  // namespace util
}  // namespace ostrel
