// The deadlock tracker's wait-for graph: cycles through readers and writers, what is not a
// cycle, the depth bound, and a real two-thread deadlock reported by the thread about to block.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <vector>

#include "ostrel/util/Thread.h"
#include "vexo/util/deadlock_tracker.h"
#include "vexo/util/rw_lock.h"

namespace vexo::util {
namespace {

// A thread that runs the steps given to it, one at a time, each to its end before run returns:
// the steps of several actors interleave exactly as a test orders them.
class actor {
 public:
  actor() : thread_([this] { _loop(); }) { id_ = thread_id_.get(); }
  ~actor() {
    post(nullptr);
    thread_.join();
  }

  // Runs step on the actor's thread and waits for it.
  void run(const std::function<void()>& step) {
    std::promise<void> done;
    post([&] {
      step();
      done.set_value();
    });
    done.get_future().wait();
  }

  std::uint32_t id() const { return id_; }

 private:
  void post(std::function<void()> step) {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.push(std::move(step));
    ready_.notify_one();
  }

  void _loop() {
    thread_id_promise_.set_value(ostrel::util::GetCurrentThreadId());
    for (;;) {
      std::function<void()> step;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !steps_.empty(); });
        step = std::move(steps_.front());
        steps_.pop();
      }
      if (!step) return;
      step();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::queue<std::function<void()>> steps_;
  std::promise<std::uint32_t> thread_id_promise_;
  std::future<std::uint32_t> thread_id_ = thread_id_promise_.get_future();
  std::thread thread_;
  std::uint32_t id_ = 0;
};

// Installs a tracker that records its reports for the test's scope.
class tracked : public ::testing::Test {
 protected:
  void SetUp() override {
    deadlock_tracker::create([this](const deadlock_report& report) {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back(report);
    });
  }
  void TearDown() override { deadlock_tracker::destroy(); }

  std::vector<deadlock_report> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

  static deadlock_tracker& tracker() { return *deadlock_tracker::current(); }

 private:
  std::mutex mutex_;
  std::vector<deadlock_report> reports_;
};

TEST_F(tracked, ThreadAskingForAWriterLockItHoldsIsReportedAtOnce) {
  for (const bool held_shared : {false, true}) {
    SCOPED_TRACE(held_shared ? "held as reader" : "held as writer");
    rw_lock lock;
    actor a;
    const std::size_t before = reports().size();
    a.run([&] {
      tracker().on_acquired(&lock, held_shared);
      tracker().on_wait(&lock, false);
    });
    ASSERT_EQ(reports().size(), before + 1);
    const deadlock_report report = reports().back();
    EXPECT_EQ(report.threads, (std::unordered_set<std::uint32_t>{a.id()}));
    EXPECT_EQ(report.locks, (std::unordered_set<const rw_lock*>{&lock}));
  }
}

TEST_F(tracked, TwoThreadsWaitingForEachOthersLockAreReportedByTheSecondWaiter) {
  struct mode_case {
    const char* name;
    bool first_holds_shared;
    bool second_holds_shared;
  };
  // A writer waits for readers and writers alike.
  const mode_case cases[] = {{"writers", false, false}, {"first a reader", true, false}, {"second a reader", false, true}};
  for (const mode_case& c : cases) {
    SCOPED_TRACE(c.name);
    rw_lock a_lock, b_lock;
    actor first, second;
    const std::size_t before = reports().size();
    first.run([&] { tracker().on_acquired(&a_lock, c.first_holds_shared); });
    second.run([&] { tracker().on_acquired(&b_lock, c.second_holds_shared); });
    first.run([&] { tracker().on_wait(&b_lock, false); });
    EXPECT_EQ(reports().size(), before) << "one wait is no cycle";
    second.run([&] { tracker().on_wait(&a_lock, false); });
    ASSERT_EQ(reports().size(), before + 1);
    EXPECT_EQ(reports().back().threads, (std::unordered_set<std::uint32_t>{first.id(), second.id()}));
    EXPECT_EQ(reports().back().locks, (std::unordered_set<const rw_lock*>{&a_lock, &b_lock}));
    // The reported wait was dropped: the first thread's next wait does not find it again.
    first.run([&] {
      tracker().on_released(&a_lock, c.first_holds_shared);
      tracker().on_wait(&b_lock, false);
    });
    EXPECT_EQ(reports().size(), before + 1);
  }
}

TEST_F(tracked, ReadersWaitingOnReadersAreNoCycle) {
  rw_lock lock, other;
  actor holder, reader, writer;
  // Readers do not block a reader, even with a writer queued (the spin lock would hold the
  // reader back, but the graph does not model the queue).
  holder.run([&] { tracker().on_acquired(&lock, true); });
  writer.run([&] { tracker().on_wait(&lock, false); });
  reader.run([&] { tracker().on_wait(&lock, true); });
  holder.run([&] { tracker().on_wait(&lock, true); });
  // Two readers each holding one lock and waiting as readers for the other's: no cycle either.
  reader.run([&] { tracker().on_acquired(&other, true); });
  holder.run([&] { tracker().on_wait(&other, true); });
  reader.run([&] { tracker().on_wait(&lock, true); });
  EXPECT_TRUE(reports().empty());
  // A released lock blocks nobody: a writer may wait for it after its holders let go.
  holder.run([&] { tracker().on_released(&lock, true); });
  EXPECT_TRUE(reports().empty());
}

TEST_F(tracked, AChainOfWaitsLongerThanTheBoundCountsAsACycle) {
  // Thread i holds lock i and waits for lock i + 1, held by thread i + 1. The search from the
  // first thread climbs a lock and a thread per link: 750 links go past depth 1500, 749 do not.
  constexpr int links = 750;
  std::vector<rw_lock> locks(links + 1);
  std::vector<std::unique_ptr<actor>> threads;
  for (int i = 0; i <= links; ++i) threads.push_back(std::make_unique<actor>());
  threads[links]->run([&] { tracker().on_acquired(&locks[links], false); });
  for (int i = links - 1; i >= 1; --i) {
    threads[i]->run([&] {
      tracker().on_acquired(&locks[i], false);
      tracker().on_wait(&locks[i + 1], false);
    });
  }
  EXPECT_TRUE(reports().empty()) << "749 links stay within the bound";
  threads[0]->run([&] {
    tracker().on_acquired(&locks[0], false);
    tracker().on_wait(&locks[1], false);
  });
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(tracked, RealLocksInACycleAreReportedAndTheReportCanBreakIt) {
  // The first thread holds A and waits as writer for B, which the second thread holds as a
  // reader; the second then asks for A. Its report callback lets B go, so both finish.
  rw_lock a_lock, b_lock;
  deadlock_tracker::destroy();
  std::promise<deadlock_report> reported;
  deadlock_tracker::create([&](const deadlock_report& report) {
    reported.set_value(report);
    b_lock.unlock(true);
  });

  std::promise<std::uint32_t> second_holds_b;
  std::promise<void> go;
  std::thread second([&] {
    b_lock.lock(true);
    second_holds_b.set_value(ostrel::util::GetCurrentThreadId());
    go.get_future().wait();
    a_lock.lock(false);  // closes the cycle; the callback releases B
    a_lock.unlock(false);
  });
  const std::uint32_t second_id = second_holds_b.get_future().get();

  std::promise<std::uint32_t> first_started;
  std::thread first([&] {
    a_lock.lock(false);
    first_started.set_value(ostrel::util::GetCurrentThreadId());
    b_lock.lock(false);  // waits for the reader
    b_lock.unlock(false);
    a_lock.unlock(false);
  });
  const std::uint32_t first_id = first_started.get_future().get();
  // A reader attempt fails once the writer is queued on B, which it does after telling the
  // tracker that it waits.
  while (b_lock.try_lock(true)) {
    b_lock.unlock(true);
    std::this_thread::yield();
  }
  go.set_value();
  first.join();
  second.join();

  const deadlock_report report = reported.get_future().get();
  EXPECT_EQ(report.threads, (std::unordered_set<std::uint32_t>{first_id, second_id}));
  EXPECT_EQ(report.locks, (std::unordered_set<const rw_lock*>{&a_lock, &b_lock}));
}

}  // namespace
}  // namespace vexo::util
