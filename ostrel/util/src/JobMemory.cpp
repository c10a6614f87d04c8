#include "JobMemory.h"

#include <atomic>
#include <new>

namespace ostrel {
namespace util {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool POOLED = false;
#else
constexpr bool POOLED = true;
#endif

// Sizes are rounded up to GRAIN; the largest pooled size is GRAIN * CLASSES.
constexpr std::size_t GRAIN = 64;
constexpr std::size_t CLASSES = 8;

// A block on a free list.
struct FreeBlock {
  FreeBlock* next;
};

// The blocks of one size given back by any thread. Pushed one by one, taken only whole (never
// popped), so that a block cannot come back under a taker's feet.
struct alignas(64) ReturnedBlocks {
  std::atomic<FreeBlock*> head{nullptr};
};

ReturnedBlocks returned[CLASSES];

// The size class of size, CLASSES and above for sizes not pooled.
std::size_t ClassOf(std::size_t size) { return size == 0 ? 0 : (size - 1) / GRAIN; }

// Puts the chain first ... last onto the returned blocks of a class.
void GiveBack(std::size_t sizeClass, FreeBlock* first, FreeBlock* last) noexcept {
  std::atomic<FreeBlock*>& head = returned[sizeClass].head;
  FreeBlock* current = head.load(std::memory_order_relaxed);
  do {
    last->next = current;
  } while (!head.compare_exchange_weak(current, first, std::memory_order_release,
                                       std::memory_order_relaxed));
}

// A thread's own blocks by class, taken from the returned lists; plain thread-local words, valid
// for the thread's whole life.
thread_local FreeBlock* cached[CLASSES];
thread_local bool cacheClosed = false;

// Gives a thread's cached blocks back when the thread ends; made when the thread first caches.
struct CacheCloser {
  ~CacheCloser() {
    cacheClosed = true;
    for (std::size_t sizeClass = 0; sizeClass < CLASSES; ++sizeClass) {
      FreeBlock* first = cached[sizeClass];
      if (first == nullptr) continue;
      FreeBlock* last = first;
      while (last->next != nullptr) last = last->next;
      GiveBack(sizeClass, first, last);
      cached[sizeClass] = nullptr;
    }
  }
};

thread_local CacheCloser closer;

}  // namespace

void* JobMemory::Alloc(std::size_t size) {
  const std::size_t sizeClass = ClassOf(size);
  if (!POOLED || sizeClass >= CLASSES) return ::operator new(size);
  FreeBlock*& blocks = cached[sizeClass];
  if (blocks == nullptr && !cacheClosed) {
    blocks = returned[sizeClass].head.exchange(nullptr, std::memory_order_acquire);
    // Touching the closer makes it, so that these blocks go back when the thread ends.
    if (blocks != nullptr) static_cast<void>(&closer);
  }
  if (blocks == nullptr) return ::operator new((sizeClass + 1) * GRAIN);
  FreeBlock* block = blocks;
  blocks = block->next;
  return block;
}

void JobMemory::Free(void* block, std::size_t size) noexcept {
  const std::size_t sizeClass = ClassOf(size);
  if (!POOLED || sizeClass >= CLASSES) {
    ::operator delete(block);
    return;
  }
  FreeBlock* freed = new (block) FreeBlock{nullptr};
  GiveBack(sizeClass, freed, freed);
}

}  // namespace util
}  // namespace ostrel
