#include "../src/HeapThreadCache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "ostrel/util/Heap.h"

namespace ostrel {
namespace util {
namespace {

// Each test has a type of its own, so that it starts on an empty heap.
template <int N>
struct Item {
  OSTREL_UTIL_DECLARE_HEAP(HeapThreadCacheTest::Item, 16)
  std::size_t value;
};

template <int N>
void* Item<N>::operator new(std::size_t) {
  return Heap<Item>::Instance().Alloc(false);
}
template <int N>
void* Item<N>::operator new(std::size_t, const std::nothrow_t&) noexcept {
  return Heap<Item>::Instance().Alloc(true);
}
template <int N>
void Item<N>::operator delete(void* ptr) noexcept(false) {
  Heap<Item>::Instance().Free(ptr, false);
}
template <int N>
void Item<N>::operator delete(void* ptr, const std::nothrow_t&) noexcept {
  Heap<Item>::Instance().Free(ptr, true);
}

template <typename T>
HeapStats StatsOf() {
  const auto stats = Heap<T>::Instance().GetStats();
  return dynamic_cast<const HeapStats&>(*stats);
}

template <typename T>
std::size_t InUse() {
  return StatsOf<T>().itemCount;
}

template <typename T>
std::size_t Pages() {
  const HeapStats stats = StatsOf<T>();
  return stats.fullPagesCount + stats.partialPagesCount;
}

// Runs body on a thread of its own, which then ends.
template <typename Body>
void OnThread(Body body) {
  std::thread(body).join();
}

TEST(HeapThreadCache, ItemsMadeOnOneThreadAndFreedOnAnotherAreCountedAsTheyLive) {
  using T = Item<1>;
  using Cache = HeapThreadCache<T>;
  constexpr std::size_t COUNT = 1000;  // many batches
  std::vector<void*> items;
  OnThread([&] {
    for (std::size_t i = 0; i < COUNT; ++i) items.push_back(Cache::Alloc());
  });
  EXPECT_EQ(InUse<T>(), COUNT);

  // The freeing thread keeps some in its store: they count as free while it still lives.
  std::mutex mutex;
  std::condition_variable changed;
  bool freed = false;
  bool checked = false;
  std::thread freeing([&] {
    for (void* item : items) Cache::Free(item);
    std::unique_lock<std::mutex> lock(mutex);
    freed = true;
    changed.notify_all();
    changed.wait(lock, [&] { return checked; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return freed; });
    EXPECT_EQ(InUse<T>(), 0u);
    EXPECT_NE(Pages<T>(), 0u);  // the stored items keep their page
    checked = true;
    changed.notify_all();
  }
  freeing.join();
  // Its store went back with the thread, and with it the last page.
  EXPECT_EQ(InUse<T>(), 0u);
  EXPECT_EQ(Pages<T>(), 0u);
}

TEST(HeapThreadCache, ItemsComeBackAsTheyWereGiven) {
  using T = Item<2>;
  using Cache = HeapThreadCache<T>;
  OnThread([] {
    // More than a store holds, so that it is emptied and filled again while items are live.
    std::vector<std::size_t*> live;
    for (std::size_t i = 0; i < 200; ++i) {
      live.push_back(static_cast<std::size_t*>(Cache::Alloc()));
      *live.back() = i;
    }
    for (std::size_t i = 0; i < live.size(); i += 2) Cache::Free(live[i]);
    for (std::size_t i = 0; i < 100; ++i) {
      auto* item = static_cast<std::size_t*>(Cache::Alloc());
      *item = 1000 + i;
      live.push_back(item);
    }
    for (std::size_t i = 1; i < 200; i += 2) EXPECT_EQ(*live[i], i);
    for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(*live[200 + i], 1000 + i);
    EXPECT_EQ(InUse<T>(), 200u);
    for (std::size_t i = 1; i < 200; i += 2) Cache::Free(live[i]);
    for (std::size_t i = 200; i < live.size(); ++i) Cache::Free(live[i]);
    EXPECT_EQ(InUse<T>(), 0u);
  });
  EXPECT_EQ(Pages<T>(), 0u);
}

// Frees its item when the thread's objects go, after the thread's store has been given back.
struct LateFree {
  void* item = nullptr;
  ~LateFree() { HeapThreadCache<Item<3>>::Free(item); }
};

TEST(HeapThreadCache, AnItemFreedAfterTheThreadsStoreWentGoesToTheHeap) {
  using T = Item<3>;
  OnThread([] {
    static thread_local LateFree late;  // made before the store's closer, so it goes after it
    late.item = HeapThreadCache<T>::Alloc();
    EXPECT_EQ(InUse<T>(), 1u);
  });
  EXPECT_EQ(InUse<T>(), 0u);
  EXPECT_EQ(Pages<T>(), 0u);
}

// A child keeps only the thread that forked it: a heap lock that another thread held at the fork
// would stay taken in the child for ever.
TEST(HeapThreadCache, AChildForkedWhileOtherThreadsMoveBatchesCanUseTheHeap) {
  using T = Item<4>;
  using Cache = HeapThreadCache<T>;
  Heap<T>::Instance();  // made before the threads, so that no fork comes in the middle
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int i = 0; i < 2; ++i) {
    churn.emplace_back([&] {
      std::vector<void*> items;
      while (!stop.load()) {
        for (int n = 0; n < 100; ++n) items.push_back(Cache::Alloc());
        for (void* item : items) Cache::Free(item);
        items.clear();
      }
    });
  }
  int hung = 0;
  for (int child = 0; child < 200; ++child) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      Heap<T>::Instance().Free(Heap<T>::Instance().Alloc(false), false);
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ++hung;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  stop = true;
  for (std::thread& thread : churn) thread.join();
  EXPECT_EQ(hung, 0);
}

}  // namespace
}  // namespace util
}  // namespace ostrel
