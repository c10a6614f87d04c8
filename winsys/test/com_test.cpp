/*
 * Checks that COM and OLE entries are counted per thread, and that an injected failure holds for
 * other threads too. Each test brings its counts back to zero and clears what it injected, because
 * tests run in one process share the main thread.
 */
#include "winsys/com.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Com, EntriesCountPerThreadAndKeepTheApartment) {
  EXPECT_EQ(winsys::co_initialize_ex(nullptr, winsys::COINIT_MULTITHREADED), winsys::S_OK);
  EXPECT_EQ(winsys::co_initialize_ex(nullptr, winsys::COINIT_MULTITHREADED), winsys::S_FALSE);
  EXPECT_EQ(winsys::co_initialize_ex(nullptr, winsys::COINIT_APARTMENTTHREADED),
            winsys::RPC_E_CHANGED_MODE);
  // The refused change of apartment was not counted.
  EXPECT_EQ(winsys::com_state().com_count, 2u);
  EXPECT_TRUE(winsys::com_state().multithreaded);
  // Another thread starts from nothing.
  std::thread([] {
    EXPECT_EQ(winsys::com_state().com_count, 0u);
    EXPECT_EQ(winsys::ole_initialize(nullptr), winsys::S_OK);
    EXPECT_EQ(winsys::ole_initialize(nullptr), winsys::S_FALSE);
    EXPECT_EQ(winsys::com_state().ole_count, 2u);
    EXPECT_FALSE(winsys::com_state().multithreaded);
    winsys::ole_uninitialize();
    winsys::ole_uninitialize();
    winsys::ole_uninitialize();  // unpaired: nothing
    // The two OLE entries are gone, and the unpaired call has not moved this count.
    EXPECT_EQ(winsys::com_state().com_count, 0u);
  }).join();
  // OLE needs the single-threaded apartment.
  EXPECT_EQ(winsys::ole_initialize(nullptr), winsys::RPC_E_CHANGED_MODE);
  // The S_FALSE entry needs its own call, while the refused entries need none.
  winsys::co_uninitialize();
  winsys::co_uninitialize();
  EXPECT_EQ(winsys::com_state().com_count, 0u);
  // With no entries left, the thread may choose the other apartment.
  EXPECT_EQ(winsys::co_initialize_ex(nullptr, winsys::COINIT_APARTMENTTHREADED), winsys::S_OK);
  winsys::co_uninitialize();
}

TEST(Com, InjectedFailureReachesEveryThreadUntilCleared) {
  winsys::inject_init_failure(winsys::E_FAIL);
  std::thread([] {
    EXPECT_EQ(winsys::co_initialize_ex(nullptr, 0), winsys::E_FAIL);
    EXPECT_EQ(winsys::ole_initialize(nullptr), winsys::E_FAIL);
    EXPECT_EQ(winsys::com_state().com_count, 0u);
  }).join();
  // S_OK takes the injection away.
  winsys::inject_init_failure(winsys::S_OK);
  EXPECT_EQ(winsys::ole_initialize(nullptr), winsys::S_OK);
  winsys::ole_uninitialize();
}

}  // namespace
