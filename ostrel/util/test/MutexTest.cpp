/*
 * Checks that a Mutex lets its holder enter again, keeps other threads out until the last matching
 * Release, and serves a condition_variable_any as its lock. Whether others are shut out is probed
 * from a second thread, because the holder's own TryAcquire succeeds.
 */
#include "ostrel/util/Mutex.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>
#include <vector>

#include "ostrel/util/LockGuard.h"

namespace ostrel {
namespace util {
namespace {

bool TryFromAnotherThread(Mutex& mutex) {
  bool taken = false;
  std::thread([&] {
    taken = mutex.TryAcquire();
    if (taken) mutex.Release();
  }).join();
  return taken;
}

TEST(Mutex, HolderMayEnterAgainOthersMayNot) {
  Mutex mutex;
  mutex.Acquire();
  EXPECT_TRUE(mutex.TryAcquire());
  mutex.Acquire();
  EXPECT_FALSE(TryFromAnotherThread(mutex));
  mutex.Release();
  mutex.Release();
  EXPECT_FALSE(TryFromAnotherThread(mutex));  // still held once
  mutex.Release();
  EXPECT_TRUE(TryFromAnotherThread(mutex));
}

TEST(Mutex, ExcludesContendingThreads) {
  Mutex mutex;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        LockGuard<Mutex> guard(mutex);
        // Re-entry on the same thread; without it each thread would stop here.
        LockGuard<Mutex> again(mutex);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 40000);
}

TEST(Mutex, ConditionVariableWaitsWithIt) {
  Mutex mutex;
  std::condition_variable_any ready;
  bool produced = false;
  std::thread producer([&] {
    LockGuard<Mutex> guard(mutex);
    produced = true;
    ready.notify_one();
  });
  {
    std::unique_lock<Mutex> lock(mutex);
    // wait must give the mutex up fully, or the producer could never enter to set produced.
    ready.wait(lock, [&] { return produced; });
    EXPECT_TRUE(produced);
  }
  producer.join();
}

}  // namespace
}  // namespace util
}  // namespace ostrel
