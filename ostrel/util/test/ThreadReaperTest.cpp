#include "ostrel/util/ThreadReaper.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ostrel/util/Condition.h"
#include "ostrel/util/Event.h"
#include "ostrel/util/LockGuard.h"

namespace ostrel {
namespace util {
namespace {

// What the reaper deleted, in order, and whether each thread had fully ended by then.
class DeletionLog {
 public:
  void Add(const std::string& entry) {
    LockGuard<Mutex> guard(mutex);
    entries.push_back(entry);
    changed.SignalAll();
  }

  // The entries once there are at least count of them.
  std::vector<std::string> Await(std::size_t count) {
    LockGuard<Mutex> guard(mutex);
    while (entries.size() < count) changed.Wait(TimeSpec::Infinite);
    return entries;
  }

 private:
  Mutex mutex;
  Condition changed{mutex};
  std::vector<std::string> entries;
};

// Runs until released (when held), then hands itself to the reaper as its last act.
class Worker : public Thread {
 public:
  Worker(std::string name_, DeletionLog& log_, bool handOver_ = true)
      : Thread(std::move(name_)), log(log_), handOver(handOver_) {}
  ~Worker() override { log.Add(GetName() + (IsExited() ? " ended" : " running")); }

  void Run() override {
    release.Wait(TimeSpec::Infinite);
    // The last act: from here on the object may go at any moment.
    if (handOver) ThreadReaper::Instance().ReapThread(this, TimeSpec::Infinite);
  }

  DeletionLog& log;
  const bool handOver;
  Event release{true, 0};
};

TEST(ThreadReaper, WorkersThatHandThemselvesOverAreDeletedInTurnOnceEnded) {
  ThreadReaper::Instance().ReapThread(nullptr, TimeSpec::Infinite);
  DeletionLog log;
  for (const char* name : {"first", "second", "third"}) {
    Worker* worker = new Worker(name, log);
    worker->Create();
    worker->release.Signal();
  }
  const std::vector<std::string> deleted = log.Await(3);
  // Deletion order follows the hand-over order, which the threads decide among themselves;
  // every one had fully ended.
  ASSERT_EQ(deleted.size(), 3u);
  for (const std::string& entry : deleted) EXPECT_NE(entry.find(" ended"), std::string::npos);
}

TEST(ThreadReaper, HandOversAreReapedInTheirOrder) {
  DeletionLog log;
  Worker* first = new Worker("first", log, false);
  Worker* second = new Worker("second", log, false);
  first->Create();
  second->Create();
  // The first is still held when both are handed over: the second waits behind it.
  ThreadReaper::Instance().ReapThread(first, TimeSpec::Infinite);
  ThreadReaper::Instance().ReapThread(second, TimeSpec::Infinite);
  second->release.Signal();
  first->release.Signal();
  EXPECT_EQ(log.Await(2), (std::vector<std::string>{"first ended", "second ended"}));
}

TEST(ThreadReaper, AThreadStillRunningAfterTheTimeoutIsNeverDeleted) {
  DeletionLog log;
  Worker* held = new Worker("held", log, false);
  held->Create();
  Worker* neverStarted = new Worker("never started", log, false);
  ThreadReaper::Instance().ReapThread(held, TimeSpec::FromMilliseconds(1));
  ThreadReaper::Instance().ReapThread(neverStarted, TimeSpec::Infinite);
  // A later reaping done means the earlier ones are done too.
  Worker* sentinel = new Worker("sentinel", log, false);
  sentinel->Create();
  sentinel->release.Signal();
  ThreadReaper::Instance().ReapThread(sentinel, TimeSpec::Infinite);
  EXPECT_EQ(log.Await(1), (std::vector<std::string>{"sentinel ended"}));

  // Both are still the caller's to clean up.
  held->release.Signal();
  EXPECT_TRUE(held->Wait(TimeSpec::Infinite));
  delete held;
  delete neverStarted;
  EXPECT_EQ(log.Await(3),
            (std::vector<std::string>{"sentinel ended", "held ended", "never started ended"}));
}

}  // namespace
}  // namespace util
}  // namespace ostrel
