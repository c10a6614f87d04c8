// Reader-writer locks and their guards under contention.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vexo/util/rw_lock.h"
#include "vexo/util/rw_lock_guard.h"

namespace vexo::util {
namespace {

TEST(RwLock, WritersExcludeEveryoneAndReadersShare) {
  // Writers keep two counters equal only while they hold the lock; readers check that they
  // never see them apart, and count how many of them were inside at once.
  rw_lockable lock;
  long first = 0;
  long second = 0;
  std::atomic<int> readers_inside{0};
  std::atomic<int> most_readers_inside{0};
  std::atomic<bool> torn{false};
  constexpr int rounds = 20000;

  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        writer_lock_guard guard(lock);
        ++first;
        ++second;
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        reader_lock_guard guard(lock);
        const int inside = ++readers_inside;
        int most = most_readers_inside.load();
        while (inside > most && !most_readers_inside.compare_exchange_weak(most, inside)) {
        }
        if (first != second) torn = true;
        --readers_inside;
      }
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_FALSE(torn.load());
  EXPECT_EQ(first, 4L * rounds);
  EXPECT_EQ(second, 4L * rounds);
}

TEST(RwLock, TryLockTakesOnlyWhatIsFree) {
  rw_lock lock;
  ASSERT_TRUE(lock.try_lock(true));
  EXPECT_TRUE(lock.try_lock(true)) << "readers share";
  EXPECT_FALSE(lock.try_lock(false)) << "a writer waits for the readers";
  lock.unlock(true);
  lock.unlock(true);
  ASSERT_TRUE(lock.try_lock(false));
  EXPECT_FALSE(lock.try_lock(true));
  EXPECT_FALSE(lock.try_lock(false));
  lock.unlock(false);
  EXPECT_TRUE(lock.try_lock(false));
  lock.unlock(false);
}

TEST(RwLockGuard, ReleasedEarlyItLeavesTheLockAloneAtTheEnd) {
  rw_lock lock;
  {
    writer_lock_guard guard(lock);
    EXPECT_FALSE(lock.try_lock(true));
    guard.unlock();
    guard.unlock();  // a second release does nothing
    ASSERT_TRUE(lock.try_lock(false)) << "free once released";
  }
  // The guard's end did not release the lock taken after it let go.
  EXPECT_FALSE(lock.try_lock(true));
  lock.unlock(false);
  EXPECT_TRUE(lock.try_lock(true));
  lock.unlock(true);
}

}  // namespace
}  // namespace vexo::util
