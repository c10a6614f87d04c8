/*
 * Exercises a lock whose state is one number, read through GetState: each reader adds 4, a waiting
 * writer sets 2, and a writer holding the lock makes it 1. The bool argument selects the mode,
 * true for reading and false for writing, and Release has to name the mode that was acquired.
 */
#include "ostrel/util/SpinRWLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ostrel {
namespace util {
namespace {

void WaitForState(const SpinRWLock& lock, ui32 state) {
  while (lock.GetState() != state) std::this_thread::yield();
}

TEST(SpinRWLock, WaitingWriterHoldsOffNewReaders) {
  SpinRWLock lock;
  lock.Acquire(true);
  lock.Acquire(true);
  EXPECT_EQ(lock.GetState(), 8u);
  EXPECT_FALSE(lock.TryAcquire(false));

  std::atomic<bool> writerIn{false};
  std::atomic<bool> writerMayLeave{false};
  std::thread writer([&] {
    lock.Acquire(false);
    writerIn = true;
    while (!writerMayLeave) std::this_thread::yield();
    lock.Release(false);
  });
  // 2 * 4 + 2 = 10. Without this wait, the checks below could run before the writer thread has
  // reached Acquire.
  WaitForState(lock, 10);  // two readers and the waiting bit
  EXPECT_FALSE(lock.TryAcquire(true));
  EXPECT_EQ(lock.GetState(), 10u);

  lock.Release(true);
  // One reader is left, so the writer must still be outside.
  EXPECT_FALSE(writerIn);
  lock.Release(true);
  while (!writerIn) std::this_thread::yield();
  EXPECT_EQ(lock.GetState(), 1u);  // the writer's store cleared the waiting bit
  EXPECT_FALSE(lock.TryAcquire(true));
  EXPECT_FALSE(lock.TryAcquire(false));

  writerMayLeave = true;
  writer.join();
  EXPECT_EQ(lock.GetState(), 0u);
  EXPECT_TRUE(lock.TryAcquire(false));
  EXPECT_FALSE(lock.TryAcquire(true));
  lock.Release(false);
  EXPECT_EQ(lock.GetState(), 0u);
}

TEST(SpinRWLock, GuardHoldsTheAskedMode) {
  SpinRWLock lock;
  {
    LockGuard<SpinRWLock> reader(lock, true);
    LockGuard<SpinRWLock> secondReader(lock, true);
    EXPECT_EQ(lock.GetState(), 8u);
    // Releases before the scope ends; the guard's destructor must not release again, or the final
    // state would not be 0.
    secondReader.Release();
    EXPECT_EQ(lock.GetState(), 4u);
  }
  {
    LockGuard<SpinRWLock> writer(lock, false);
    EXPECT_EQ(lock.GetState(), 1u);
  }
  EXPECT_EQ(lock.GetState(), 0u);
}

// Writers change two values together; readers must never see them differ.
TEST(SpinRWLock, ReadersNeverSeeAHalfWrite) {
  SpinRWLock lock(4);
  // first and second are plain longs, so the lock alone must order the accesses. torn is atomic
  // because several readers may set it at once.
  long first = 0;
  long second = 0;
  std::atomic<bool> torn{false};
  constexpr int WRITERS = 2;
  constexpr int READERS = 3;
  constexpr int ROUNDS = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < WRITERS; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < ROUNDS; ++i) {
        LockGuard<SpinRWLock> guard(lock, false);
        ++first;
        std::this_thread::yield();  // widens the window in which a reader could see a half write
        ++second;
      }
    });
  }
  for (int t = 0; t < READERS; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < ROUNDS; ++i) {
        LockGuard<SpinRWLock> guard(lock, true);
        if (first != second) torn = true;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(first, WRITERS * ROUNDS);
  EXPECT_EQ(second, WRITERS * ROUNDS);
  EXPECT_EQ(lock.GetState(), 0u);
}

}  // namespace
}  // namespace util
}  // namespace ostrel
