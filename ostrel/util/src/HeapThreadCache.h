#pragma once
// HeapThreadCache<T>: a store of free items of T's heap in front of it, one for each thread, for
// items made on one thread and freed on another at a high rate (the count blocks of run-loop
// jobs). A thread takes items from its store and gives them back to it; the store is filled and
// emptied a batch at a time, so that the heap's lock and pages are touched once a batch instead
// of once an item, and two threads that make and free items do not take turns at that lock. The
// heap's statistics count stored items as free. A thread's store is given back whole when the
// thread ends; items freed after that go straight to the heap. Private to the library; any thread
// may call it, for items that came from T's heap or from this cache.

#include <algorithm>
#include <cstddef>

#include "ostrel/util/Heap.h"

namespace ostrel {
namespace util {

template <typename T>
class HeapThreadCache {
 public:
  // An item; Exception 8 as Heap::Alloc when memory runs out.
  static void* Alloc() {
    Store& store = Own();
    if (store.size == 0 && !Fill(store)) return Heap<T>::Instance().Alloc(false);
    store.count.store(--store.size, std::memory_order_relaxed);
    return store.items[store.size];
  }

  // Null does nothing.
  static void Free(void* item) noexcept {
    if (item == nullptr) return;
    Store& store = Own();
    if (!Open(store)) {
      Heap<T>::Instance().Free(item, true);
      return;
    }
    if (store.size == CAPACITY) {
      // The older half goes back; the newer, still in this thread's cache, stays.
      Heap<T>::Instance().FreeBatch(store.items, BATCH, store.count);
      std::copy(store.items + BATCH, store.items + CAPACITY, store.items);
      store.size -= BATCH;
    }
    store.items[store.size] = item;
    store.count.store(++store.size, std::memory_order_relaxed);
  }

 private:
  static constexpr std::size_t BATCH = 32;
  static constexpr std::size_t CAPACITY = 2 * BATCH;

  // A thread's store. Plain thread-local data (made without code, never destroyed), valid for
  // the thread's whole life; the closer gives it back when the thread ends.
  struct Store {
    typename Heap<T>::StoreCount count{0};  // size, for the heap's statistics
    std::size_t size = 0;
    enum { NEW, OPEN, CLOSED } phase = NEW;  // OPEN once registered, CLOSED as the thread ends
    void* items[CAPACITY] = {};
  };

  // Made when a thread opens its store; gives the store back when the thread ends.
  struct Closer {
    ~Closer() {
      Store& store = Own();
      store.phase = Store::CLOSED;
      Heap<T>::Instance().FreeBatch(store.items, store.size, store.count);
      store.size = 0;
      Heap<T>::Instance().RemoveStore(store.count);
    }
  };

  static Store& Own() {
    static thread_local Store store;
    return store;
  }

  // True when the store may take items: registered with the heap (on the thread's first call)
  // and its thread not ending.
  static bool Open(Store& store) noexcept {
    if (store.phase != Store::NEW) return store.phase == Store::OPEN;
    try {
      Heap<T>::Instance().AddStore(store.count);
    } catch (...) {
      return false;  // no memory to register it: the heap serves the thread directly
    }
    store.phase = Store::OPEN;
    // Touching the closer makes it, so that the store goes back when the thread ends.
    static thread_local Closer closer;
    static_cast<void>(&closer);
    return true;
  }

  // Takes a batch from the heap into an empty store; false when the store cannot be used or the
  // heap has no memory.
  static bool Fill(Store& store) noexcept {
    if (!Open(store)) return false;
    store.size = Heap<T>::Instance().AllocBatch(store.items, BATCH, store.count);
    return store.size != 0;
  }
};

}  // namespace util
}  // namespace ostrel
