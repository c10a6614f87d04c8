#include "ostrel/util/SpinLock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ostrel/util/LockGuard.h"

namespace ostrel {
namespace util {
namespace {

extern SpinLock earlyLock;

// Runs during dynamic initialisation, before the definition of earlyLock below is reached: a
// lock that needed a constructor would be reset afterwards and lose this hold.
const bool earlyLockTaken = earlyLock.TryAcquire();

SpinLock earlyLock;

TEST(SpinLock, WorksInStaticStorageBeforeAnyConstructorRuns) {
  EXPECT_TRUE(earlyLockTaken);
  EXPECT_EQ(earlyLock.GetState(), 1u);
  EXPECT_FALSE(earlyLock.TryAcquire());
  earlyLock.Release();
  EXPECT_TRUE(earlyLock.TryAcquire());
  earlyLock.Release();
}

TEST(SpinLock, TryAcquireOnAHeldLockFailsAndKeepsItHeld) {
  SpinLock lock;
  EXPECT_EQ(lock.GetState(), 0u);
  lock.Acquire();
  EXPECT_FALSE(lock.TryAcquire());
  std::thread([&] { EXPECT_FALSE(lock.TryAcquire()); }).join();
  EXPECT_EQ(lock.GetState(), 1u);
  lock.Release();
  EXPECT_EQ(lock.GetState(), 0u);
}

// Contended increments are all kept, with the back-off both pausing and yielding at once.
TEST(SpinLock, ExcludesContendingThreads) {
  for (const ui32 maxPause : {0u, SpinLock::DEFAULT_MAX_PAUSE_BEFORE_YIELD}) {
    SpinLock lock(maxPause);
    long counter = 0;
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < ROUNDS; ++i) {
          LockGuard<SpinLock> guard(lock);
          ++counter;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, THREADS * ROUNDS) << maxPause;
    EXPECT_EQ(lock.GetState(), 0u);
  }
}

}  // namespace
}  // namespace util
}  // namespace ostrel
