/*
 * Checks that a LockGuard acquires its lock on construction and releases it once, at scope end or
 * at an earlier Release.
 */
#include "ostrel/util/LockGuard.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace util {
namespace {

struct CountingLock {
  int acquired = 0;
  int released = 0;
  void Acquire() { ++acquired; }
  void Release() { ++released; }
};

TEST(LockGuard, ReleasesOnceAtScopeEndOrEarlier) {
  CountingLock lock;
  {
    LockGuard<CountingLock> guard(lock);
    EXPECT_EQ(lock.acquired, 1);
    EXPECT_EQ(lock.released, 0);
  }
  EXPECT_EQ(lock.released, 1);
  {
    LockGuard<CountingLock> guard(lock);
    guard.Release();
    EXPECT_EQ(lock.released, 2);
    // Neither this second Release nor the destructor after it may raise the count.
    guard.Release();
  }
  EXPECT_EQ(lock.acquired, 2);
  EXPECT_EQ(lock.released, 2);
}

}  // namespace
}  // namespace util
}  // namespace ostrel
