// Dispatch queues: order, workers, delayed jobs, failing jobs, destruction and the process-wide
// background queue.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <stdexcept>
#include <vector>

#include "ostrel/util/Exception.h"
#include "ostrel/util/SystemInfo.h"
#include "util_log.h"
#include "vexo/util/dp_queue.h"

namespace vexo::util {
namespace {

using namespace std::chrono_literals;
using ostrel::util::LoggerMgr;

// Drives dispatch queues with small jobs that signal through promises and atomics, so that the
// tests wait for events and rarely for time. Single-worker queues are used where order matters,
// since one worker finishes a job before it starts the next. Jobs capture the test's locals by
// reference, so a test has to wait for its jobs before those locals go. The last test covers the
// background queue, which is shared by the whole process and has to be created and destroyed
// explicitly.
TEST(DpQueue, JobsStartInTheOrderTheyCame) {
  dp_queue queue("order", 1);
  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> last;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(queue.enqueue([&, i] {
      std::lock_guard<std::mutex> guard(mutex);
      order.push_back(i);
      if (i == 199) last.set_value();
    }));
  }
  last.get_future().wait();
  std::vector<int> expected(200);
  for (int i = 0; i < 200; ++i) expected[static_cast<std::size_t>(i)] = i;
  // The last job signals while it still holds the mutex. Taking it here waits until that job has
  // let go, so the promise and the mutex are no longer in use when they are destroyed.
  std::lock_guard<std::mutex> guard(mutex);
  EXPECT_EQ(order, expected);
}

TEST(DpQueue, WorkerCountOfZeroOrLessMeansAtLeastEight) {
  const std::uint64_t processors = ostrel::util::SystemInfo::Instance().GetCpuCount();
  struct count_case {
    std::int32_t asked;
    std::uint64_t expected;
  };
  // With 4 processors, 0 and -1 both give 8 workers; with 32 they give 32. A positive count is
  // taken as it is, even below 8.
  const count_case cases[] = {{0, std::max<std::uint64_t>(8, processors)},
                              {-1, std::max<std::uint64_t>(8, processors)},
                              {3, 3}};
  for (const count_case& c : cases) {
    dp_queue queue("workers", c.asked);
    EXPECT_EQ(queue.worker_count(), c.expected) << c.asked;
    EXPECT_EQ(queue.name(), "workers");
  }
}

TEST(DpQueue, JobsRunConcurrentlyOnTheWorkers) {
  // Four workers are the minimum here: with three, the started jobs would spin forever waiting for
  // the fourth.
  dp_queue queue("concurrent", 4);
  // Four jobs that each wait for all four to have started can only finish side by side.
  std::atomic<int> started{0};
  // Waiting for this count keeps the counters alive until each job has made its last use of them;
  // they are destroyed before the queue is.
  std::atomic<int> finished{0};
  for (int i = 0; i < 4; ++i) {
    queue.enqueue([&] {
      ++started;
      while (started.load() < 4) std::this_thread::yield();
      ++finished;
    });
  }
  while (finished.load() < 4) std::this_thread::sleep_for(1ms);
}

TEST(DpQueue, DelayedJobsRunOnceTheirDelayHasPassed) {
  dp_queue queue("delayed", 2);
  struct delay_case {
    std::int64_t delay_us;
  };
  for (const delay_case c : {delay_case{0}, delay_case{1}, delay_case{40000}}) {
    std::promise<std::chrono::steady_clock::time_point> ran;
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(queue.enqueue_after(c.delay_us, [&] { ran.set_value(std::chrono::steady_clock::now()); }));
    const auto at = ran.get_future().get();
    // Only the lower bound is checked, because a busy machine may run the job later than asked but
    // it must not run early.
    EXPECT_GE(at - asked, std::chrono::microseconds(c.delay_us));
  }
}

TEST(DpQueue, NegativeDelayThrowsAndSchedulesNothing) {
  dp_queue queue("negative", 1);
  std::atomic<bool> ran{false};
  try {
    queue.enqueue_after(-1, [&] { ran = true; });
    FAIL() << "no exception";
  } catch (const ostrel::util::Exception& e) {
    EXPECT_EQ(e.errorCode, 87);
  }
  // A job queued after it runs; the refused one never did.
  std::promise<void> later;
  queue.enqueue([&] { later.set_value(); });
  later.get_future().wait();
  EXPECT_FALSE(ran.load());
}

TEST(DpQueue, AFailingJobIsLoggedAndTheNextStillRuns) {
  test::util_log log;
  dp_queue queue("failing", 1);
  // The worker has to catch this itself: an exception that leaves a thread's function ends the
  // process.
  queue.enqueue([] { throw std::runtime_error("disk on fire"); });
  queue.enqueue(nullptr);  // an empty function fails like any other
  std::promise<void> next;
  queue.enqueue([&] { next.set_value(); });
  // The single worker reaches this third job only after both failures, so both messages are in the
  // log by now.
  next.get_future().wait();
  const std::vector<std::string> errors = log.messages(LoggerMgr::Error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "dispatch: Job threw an exception: disk on fire\n");
  EXPECT_EQ(errors[1], "dispatch: Job threw an exception: bad_function_call\n");
}

TEST(DpQueue, DestructionDropsWaitingJobsAndWaitsForTheRunningOne) {
  auto queue = std::make_unique<dp_queue>("destroyed", 1);
  std::promise<void> running, release;
  std::atomic<bool> first_finished{false}, pending_ran{false}, delayed_ran{false};
  queue->enqueue([&] {
    running.set_value();
    release.get_future().wait();
    first_finished = true;
  });
  queue->enqueue([&] { pending_ran = true; });
  // At 50 ms this job falls due while the destructor is still held up by the running job, which
  // lasts at least 100 ms. It must be dropped even so.
  queue->enqueue_after(50000, [&] { delayed_ran = true; });
  // Without this wait the first job might still be queued when destruction starts, and would be
  // dropped instead of waited for.
  running.get_future().wait();

  // The reset blocks until the running job ends, so it needs its own thread; this one has to stay
  // free to release the job.
  auto destroyed = std::async(std::launch::async, [&] { queue.reset(); });
  EXPECT_EQ(destroyed.wait_for(100ms), std::future_status::timeout) << "waits for the running job";
  release.set_value();
  destroyed.get();
  EXPECT_TRUE(first_finished.load());
  // Past the delayed job's time: dropped with the queue, it never runs.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(pending_ran.load());
  EXPECT_FALSE(delayed_ran.load());
}

TEST(DpQueue, AJobMayReleaseTheLastReferenceToItsOwnQueue) {
  auto queue = std::make_shared<dp_queue>("self", 1);
  std::promise<void> done;
  std::shared_ptr<dp_queue> inside = queue;
  // From here on, inside is the only owner, so its reset in the job runs the destructor on the
  // worker thread. A thread cannot join itself, so the destructor has to cope with being called
  // there.
  queue.reset();
  inside->enqueue([&] {
    inside.reset();  // destroys the queue on its own worker
    done.set_value();
  });
  // The time limit turns a destructor that waits for its own thread into a failed expectation
  // here.
  EXPECT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
}

TEST(DpQueue, FreeFunctionsRunOnTheQueueTheyAreGiven) {
  test::util_log log;
  auto queue = std::make_shared<dp_queue>("free", 1);
  std::promise<void> now, later;
  EXPECT_TRUE(enqueue(queue, [&] { now.set_value(); }));
  EXPECT_TRUE(enqueue_after(queue, 1000, [&] { later.set_value(); }));
  now.get_future().wait();
  later.get_future().wait();
  // A null queue is refused with false and one logged error per call, hence the two errors below.
  EXPECT_FALSE(enqueue(nullptr, [] {}));
  EXPECT_FALSE(enqueue_after(nullptr, 0, [] {}));
  EXPECT_EQ(log.messages(LoggerMgr::Error).size(), 2u);
}

TEST(BackgroundQueue, LivesFromCreateToDestroyAndFailsCleanlyOutside) {
  test::util_log log;
  // The background queue is process-wide, so this test needs any earlier user to have destroyed
  // it.
  ASSERT_EQ(dp_queue::get_background(), nullptr);
  EXPECT_FALSE(dp_queue::enqueue_background([] {}));
  EXPECT_FALSE(dp_queue::enqueue_background_after(10, [] {}));
  EXPECT_EQ(log.messages(LoggerMgr::Error),
            (std::vector<std::string>{"dispatch: no queue to run the job on\n", "dispatch: no queue to run the job on\n"}));

  dp_queue::create_background();
  const std::shared_ptr<dp_queue> background = dp_queue::get_background();
  ASSERT_NE(background, nullptr);
  EXPECT_EQ(background->name(), "background");
  dp_queue::create_background();
  EXPECT_EQ(dp_queue::get_background(), background) << "an existing queue stays";

  std::promise<void> now, later;
  EXPECT_TRUE(dp_queue::enqueue_background([&] { now.set_value(); }));
  EXPECT_TRUE(dp_queue::enqueue_background_after(2000, [&] { later.set_value(); }));
  now.get_future().wait();
  later.get_future().wait();

  // This gives up only the process's own reference. The queue itself lives until the copy held
  // here goes out of scope.
  dp_queue::destroy_background();
  EXPECT_EQ(dp_queue::get_background(), nullptr);
  // A copy taken before keeps the queue working.
  std::promise<void> after;
  EXPECT_TRUE(background->enqueue([&] { after.set_value(); }));
  after.get_future().wait();
}

}  // namespace
}  // namespace vexo::util
