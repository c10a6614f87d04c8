#include "ostrel/util/Condition.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ostrel/util/LockGuard.h"

namespace ostrel {
namespace util {
namespace {

TEST(Condition, ShortWaitWithoutSignalRunsOutAndHoldsTheMutexAgain) {
  Mutex mutex;
  Condition condition(mutex);
  LockGuard<Mutex> guard(mutex);
  const TimeSpec start = GetMonotonicTime();
  EXPECT_FALSE(condition.Wait(TimeSpec::FromMilliseconds(20)));
  EXPECT_GE((GetMonotonicTime() - start).ToMilliseconds(), 20);
  EXPECT_FALSE(condition.Wait(TimeSpec::Zero));
  bool otherGotIt = true;
  std::thread other([&] {
    otherGotIt = mutex.TryAcquire();
    if (otherGotIt) mutex.Release();
  });
  other.join();
  EXPECT_FALSE(otherGotIt);
}

TEST(Condition, SignalAllWakesEveryWaiter) {
  Mutex mutex;
  Condition condition(mutex);
  Condition changed(mutex);
  int generation = 0;
  int ready = 0;
  int woken = 0;
  constexpr int count = 4;
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&] {
      LockGuard<Mutex> guard(mutex);
      const int seen = generation;
      ++ready;
      changed.SignalAll();
      // Ten seconds stand for "never" here: a lost wake-up fails instead of hanging.
      while (generation == seen) ASSERT_TRUE(condition.Wait(TimeSpec::FromSeconds(10)));
      ++woken;
      changed.SignalAll();
    });
  }
  {
    LockGuard<Mutex> guard(mutex);
    // Holding the mutex once all have read the generation: every one waits on condition.
    while (ready < count) changed.Wait(TimeSpec::Infinite);
    ++generation;
    condition.SignalAll();
    while (woken < count) changed.Wait(TimeSpec::Infinite);
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(woken, count);
}

// A waiter that holds the mutex more than once lets go of all of it while it sleeps (else the
// signaller could never come in) and holds it as deep again afterwards.
TEST(Condition, AWaitGivesUpANestedHoldWholeAndTakesItBack) {
  Mutex mutex;
  Condition changed(mutex);
  bool flag = false;
  std::thread signaller;
  {
    LockGuard<Mutex> outer(mutex);
    LockGuard<Mutex> inner(mutex);
    signaller = std::thread([&] {
      LockGuard<Mutex> guard(mutex);
      flag = true;
      changed.SignalAll();
    });
    // Ten seconds stand for "never": a signaller shut out fails instead of hanging.
    while (!flag && changed.Wait(TimeSpec::FromSeconds(10))) {
    }
    EXPECT_TRUE(flag);
    std::thread other([&] {
      EXPECT_FALSE(mutex.TryAcquire());
    });
    other.join();
  }
  signaller.join();
  std::thread other([&] {
    EXPECT_TRUE(mutex.TryAcquire());
    mutex.Release();
  });
  other.join();
}

TEST(Condition, ProducerAndConsumerHandOverEveryItem) {
  Mutex mutex;
  Condition notEmpty(mutex);
  std::vector<int> queue;
  constexpr int items = 1000;
  long long sum = 0;
  std::thread consumer([&] {
    for (int received = 0; received < items; ++received) {
      LockGuard<Mutex> guard(mutex);
      while (queue.empty()) notEmpty.Wait(TimeSpec::Infinite);
      sum += queue.back();
      queue.pop_back();
    }
  });
  for (int i = 1; i <= items; ++i) {
    LockGuard<Mutex> guard(mutex);
    queue.push_back(i);
    notEmpty.Signal();
  }
  consumer.join();
  EXPECT_EQ(sum, static_cast<long long>(items) * (items + 1) / 2);
}

}  // namespace
}  // namespace util
}  // namespace ostrel
