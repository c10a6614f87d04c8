/*
 * Tests global memory blocks through their life: allocate, lock, use, unlock, free. A fixed
 * block's handle is its address, while a movable block has a separate handle and a lock count.
 * Many calls signal through both a return value and the thread's last error, so the tests read the
 * two together.
 */
#include "winsys/global_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "winsys/errors.h"

namespace {

TEST(GlobalMemory, FixedBlockHandleIsItsAddress) {
  const winsys::hglobal handle = winsys::global_alloc(winsys::GMEM_FIXED, 100);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(winsys::global_size(handle), 100u);
  EXPECT_EQ(winsys::global_lock(handle), handle);
  std::memset(handle, 0xA5, 100);
  // False here means that no lock is left, not that the call failed; the last error of 0 tells the
  // two apart.
  EXPECT_FALSE(winsys::global_unlock(handle));
  EXPECT_EQ(winsys::last_error(), 0u);
  EXPECT_EQ(winsys::global_free(handle), nullptr);
}

TEST(GlobalMemory, MovableBlockCountsLocks) {
  const winsys::hglobal handle = winsys::global_alloc(winsys::GHND, 64);
  ASSERT_NE(handle, nullptr);
  void* first = winsys::global_lock(handle);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, handle);
  EXPECT_EQ(winsys::global_lock(handle), first);
  // GMEM_ZEROINIT
  EXPECT_EQ(std::memcmp(first, std::vector<char>(64).data(), 64), 0);
  // Two locks were taken, so the first unlock leaves one and returns true, and the second reaches
  // zero and returns false. A further unlock returns false again and the block stays usable.
  EXPECT_TRUE(winsys::global_unlock(handle));
  EXPECT_FALSE(winsys::global_unlock(handle));
  EXPECT_EQ(winsys::last_error(), 0u);
  EXPECT_FALSE(winsys::global_unlock(handle));
  EXPECT_EQ(winsys::global_size(handle), 64u);
  EXPECT_EQ(winsys::global_free(handle), nullptr);
}

TEST(GlobalMemory, UnknownHandlesAreRefusedWithoutBeingFollowed) {
  int local = 0;
  const winsys::hglobal freed = winsys::global_alloc(winsys::GMEM_FIXED, 8);
  ASSERT_EQ(winsys::global_free(freed), nullptr);
  // One address was never allocated and the other is no longer, so a handle has to be looked up
  // before its memory is touched.
  for (winsys::hglobal handle : {static_cast<winsys::hglobal>(&local), freed}) {
    EXPECT_EQ(winsys::global_lock(handle), nullptr);
    EXPECT_EQ(winsys::last_error(), winsys::ERROR_INVALID_HANDLE);
    EXPECT_EQ(winsys::global_size(handle), 0u);
    EXPECT_EQ(winsys::last_error(), winsys::ERROR_INVALID_HANDLE);
    EXPECT_FALSE(winsys::global_unlock(handle));
    // A failed free hands the handle back; null means success, and freeing null counts as that.
    EXPECT_EQ(winsys::global_free(handle), handle);
    EXPECT_EQ(winsys::last_error(), winsys::ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(winsys::global_free(nullptr), nullptr);
}

TEST(GlobalMemory, FailuresSetTheLastError) {
  EXPECT_EQ(winsys::global_alloc(0x8000, 8), nullptr);
  EXPECT_EQ(winsys::last_error(), winsys::ERROR_INVALID_PARAMETER);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators abort on such a request instead of failing it.
  EXPECT_EQ(winsys::global_alloc(winsys::GMEM_FIXED, SIZE_MAX), nullptr);
  EXPECT_EQ(winsys::last_error(), winsys::ERROR_NOT_ENOUGH_MEMORY);
#endif
}

TEST(GlobalMemory, ZeroByteBlockHasAHandleAndSizeZero) {
  const winsys::hglobal handle = winsys::global_alloc(winsys::GMEM_FIXED, 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(winsys::global_size(handle), 0u);
  EXPECT_EQ(winsys::global_free(handle), nullptr);
}

// Four threads make 500 blocks each, so the bookkeeping shared between them is changed
// concurrently. Writing byte 15 touches the end of each 16-byte block.
TEST(GlobalMemory, ThreadsAllocateAndFreeConcurrently) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        const winsys::hglobal handle = winsys::global_alloc(winsys::GHND, 16);
        ASSERT_NE(handle, nullptr);
        static_cast<char*>(winsys::global_lock(handle))[15] = 1;
        winsys::global_unlock(handle);
        ASSERT_EQ(winsys::global_free(handle), nullptr);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
