#pragma once
// Heap<T>: a per-type allocator of fixed-size items, kept in large aligned pages so that an
// item's page is found by masking its address. Classes created often take their objects from
// their type's heap (OSTREL_UTIL_DECLARE_HEAP / OSTREL_UTIL_IMPLEMENT_HEAP). Every operation takes
// the heap's spin lock, so any thread may call it. HeapRegistry lists the named heaps for
// statistics and pointer checks; its lock is taken before a heap's. Threads may keep free items
// in stores of their own in front of a heap (HeapThreadCache), moved in batches; the statistics
// count the items in the stores as free. A type's one heap (Heap::Singleton) stays usable in a
// child of fork: see detail::ForkLock.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <typeinfo>
#include <unordered_set>
#include <vector>

#include "ostrel/util/AlignedAllocator.h"
#include "ostrel/util/DefaultAllocator.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/IntrusiveList.h"
#include "ostrel/util/LockGuard.h"
#include "ostrel/util/SpinLock.h"
#include "ostrel/util/StringUtils.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

namespace detail {
class ForkLock;
}  // namespace detail

// The process-wide list of named heaps (not owned), in name order. Created on first use and
// never destroyed; any thread may call it.
class HeapRegistry {
 public:
  // What a heap offers the registry.
  struct Diagnostics {
    struct Stats {
      virtual ~Stats() = default;
      virtual void Dump(std::ostream& stream) const = 0;
    };

    virtual ~Diagnostics() = default;
    // True when ptr is an item of this heap (in use or free).
    virtual bool IsValidPtr(const void* ptr) const = 0;
    virtual std::unique_ptr<Stats> GetStats() const = 0;
  };

  static HeapRegistry& Instance();

  // A second heap with a name already present is not added.
  void AddDiagnostics(const std::string& name, Diagnostics* diagnostics);
  // Removes the entry of that name when it is this heap's.
  void DeleteDiagnostics(const std::string& name, const Diagnostics* diagnostics);
  // The header (when not empty) and a line end, then the statistics of every heap in name
  // order; flushes the stream.
  std::ostream& DumpStats(const std::string& header, std::ostream& stream);
  // True when one of the heaps holds ptr.
  bool IsValidPtr(const void* ptr);

 private:
  friend class detail::ForkLock;
  HeapRegistry() = default;

  std::map<std::string, Diagnostics*> diagnostics;
  SpinLock spinLock;
};

// The statistics of one heap; Dump writes them as one empty "Heap" element.
struct HeapStats : HeapRegistry::Diagnostics::Stats {
  std::string name;
  std::size_t itemSize = 0;
  std::size_t minItemsInPage = 0;
  std::size_t minPageSize = 0;
  std::size_t itemCount = 0;
  std::size_t fullPagesCount = 0;
  std::size_t partialPagesCount = 0;

  void Dump(std::ostream& stream) const override;
};

namespace detail {
// The readable name of a type, e.g. "ostrel::util::RefCounted".
std::string TypeName(const std::type_info& type);
// Reports misuse found while an object is destroyed (items still in use, an object still
// shared): logs text at Error under "ostrel_util" with the destructor's site, through the
// global logger or its fallback output. Never throws.
void ReportDestroyedInUse(const char* file, const char* function, int line, const char* buildTime,
                          const std::string& text) noexcept;

// What keeps the types' heaps usable in a child of fork, which keeps only the forking thread: a
// fork takes the fork lock, then the registry's lock, then the lock of every heap held across
// forks, and releases them all in the parent and in the child, so the child never finds one taken
// for ever. A type's heap is made under the fork lock too, so no child sees one half made. Held
// for a scope; any thread may take it, never inside a heap operation.
class ForkLock {
 public:
  ForkLock() noexcept;
  ~ForkLock();
  ForkLock(const ForkLock&) = delete;
  ForkLock& operator=(const ForkLock&) = delete;

  // Every fork from now on holds lock (which must live as long as the process). Only while the
  // fork lock is held.
  static void HoldAcrossFork(SpinLock& lock);

 private:
  // The fork's handlers: before it, and after it in the parent and in the child.
  static void Prepare() noexcept;
  static void After() noexcept;
  // Registered during static initialisation, while the process has one thread: a registration
  // made later could meet a fork in progress and come too late for its child.
  static const bool handlersRegistered;
};
}  // namespace detail

template <typename T, typename Lock = SpinLock>
class Heap : public HeapRegistry::Diagnostics {
 public:
  using Stats = HeapStats;
  // The number of items in one thread's store of free items; written by that thread alone.
  using StoreCount = std::atomic<std::size_t>;

  // A null name is shown as "unnamed" and is not registered. The allocator must outlive the
  // heap. 87 when minItemsInPage is 0.
  Heap(const char* name_, std::size_t minItemsInPage_,
       Allocator& allocator_ = DefaultAllocator::Instance())
      : name(name_),
        minItemsInPage(minItemsInPage_),
        minPageSize(NextPowerOf2(sizeof(Page) + minItemsInPage_ * sizeof(T))),
        allocator(allocator_, minPageSize) {
    if (minItemsInPage == 0) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
    if (name != nullptr) HeapRegistry::Instance().AddDiagnostics(name, this);
  }

  // Reports items still in use. Their pages stay allocated.
  ~Heap() override {
    if (!fullPages.empty() || !partialPages.empty()) {
      detail::ReportDestroyedInUse(
          __FILE__, OSTREL_UTIL_FUNCTION.c_str(), __LINE__, OSTREL_UTIL_BUILD_TIME,
          FormatString("%s : %zu\n", name != nullptr ? name : detail::TypeName(typeid(T)).c_str(),
                       itemCount));
    }
    if (name != nullptr) HeapRegistry::Instance().DeleteDiagnostics(name, this);
    fullPages.clear();
    partialPages.clear();
  }

  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  // An uninitialised item. Exhausted memory throws Exception 8 "Out of memory allocating a
  // '%s'.", or gives null when nothrow.
  void* Alloc(bool nothrow) {
    LockGuard<Lock> guard(spinLock);
    void* item = TakeItem();
    if (item == nullptr) {
      guard.Release();
      return OutOfMemory(nothrow);
    }
    return item;
  }

  // Fills a thread's store: up to count items into items under one hold of the lock, counted
  // into store. Returns how many; fewer only when memory runs out.
  std::size_t AllocBatch(void** items, std::size_t count, StoreCount& store) noexcept {
    LockGuard<Lock> guard(spinLock);
    std::size_t taken = 0;
    while (taken < count && (items[taken] = TakeItem()) != nullptr) ++taken;
    store.store(store.load(std::memory_order_relaxed) + taken, std::memory_order_relaxed);
    return taken;
  }

  // Empties part of a thread's store: returns count items that AllocBatch gave, under one hold
  // of the lock, and takes them off store.
  void FreeBatch(void* const* items, std::size_t count, StoreCount& store) noexcept {
    LockGuard<Lock> guard(spinLock);
    for (std::size_t i = 0; i < count; ++i) ReturnItem(items[i]);
    store.store(store.load(std::memory_order_relaxed) - count, std::memory_order_relaxed);
  }

  // A thread's store is registered while it may hold items, so that the statistics leave them
  // out.
  void AddStore(const StoreCount& store) {
    LockGuard<Lock> guard(spinLock);
    stores.push_back(&store);
  }
  void RemoveStore(const StoreCount& store) noexcept {
    LockGuard<Lock> guard(spinLock);
    stores.erase(std::remove(stores.begin(), stores.end(), &store), stores.end());
  }

  // Returns an item; null does nothing. A pointer that is not an item of this heap, or an item
  // that is already free, throws Exception 87, or is ignored when nothrow. Nothing is read
  // through a pointer before it is known to lie in one of this heap's pages.
  void Free(void* ptr, bool nothrow) {
    if (ptr == nullptr) return;
    LockGuard<Lock> guard(spinLock);
    if (!ReturnItem(ptr)) {
      guard.Release();
      RefuseFree(nothrow);
    }
  }

  // True when ptr lies in the item area of one of the pages, exactly at an item boundary.
  bool IsValidPtr(const void* ptr) const override {
    if (ptr == nullptr) return false;
    LockGuard<Lock> guard(spinLock);
    return FindItemPage(ptr) != nullptr;
  }

  std::unique_ptr<HeapRegistry::Diagnostics::Stats> GetStats() const override {
    auto stats = std::make_unique<Stats>();
    stats->name = GetName();
    stats->itemSize = sizeof(T);
    stats->minItemsInPage = minItemsInPage;
    stats->minPageSize = minPageSize;
    LockGuard<Lock> guard(spinLock);
    // The stores change without the lock: a count read while items move may be off by those.
    std::size_t stored = 0;
    for (const StoreCount* store : stores) stored += store->load(std::memory_order_relaxed);
    stats->itemCount = itemCount - std::min(stored, itemCount);
    stats->fullPagesCount = fullPages.size();
    stats->partialPagesCount = partialPages.size();
    return stats;
  }

  // The heap in slot, made by make (which returns a new Heap) when the slot is still empty: once
  // per process, under the fork lock, with its lock then held across every fork (see
  // detail::ForkLock). Never destroyed. slot must be constant-initialised to null: a static that
  // the compiler guards while it is made would stay half made in a child forked meanwhile.
  template <typename Make>
  static Heap& Singleton(std::atomic<Heap*>& slot, const Make& make) {
    Heap* heap = slot.load(std::memory_order_acquire);
    if (heap != nullptr) return *heap;
    const detail::ForkLock forkLock;
    heap = slot.load(std::memory_order_relaxed);
    if (heap == nullptr) {
      std::unique_ptr<Heap> made(make());
      detail::ForkLock::HoldAcrossFork(made->spinLock);
      heap = made.release();
      slot.store(heap, std::memory_order_release);
    }
    return *heap;
  }

  // The type's one heap, named and sized by its OSTREL_UTIL_DECLARE_HEAP (see Singleton).
  static Heap& Instance() {
    static std::atomic<Heap*> instance{nullptr};
    return Singleton(instance, [] { return new Heap(T::HeapName, T::HeapMinItemsInPage); });
  }

 private:
  static constexpr ui64 PAGE_MAGIC = 0x4246415253544b4eULL;  // "NKTSRAFB" in memory
  // Marks a free item (in its second word) where items are large enough; a match is confirmed
  // on the page's free list, so a live item holding the same value is never refused.
  static constexpr ui64 FREE_MARK = 0x454552464d414548ULL;
  static constexpr bool markFreeItems = sizeof(T) >= sizeof(void*) + sizeof(ui64);

  static_assert(sizeof(T) >= sizeof(void*), "a free item holds the free list's link");
  static_assert(alignof(T) <= 16, "items start 16-byte aligned after the page header");

  struct Page : IntrusiveList<Page>::Node {
    ui64 magic1 = PAGE_MAGIC;
    std::size_t size = 0;          // as allocated, at least minPageSize
    std::size_t maxItemCount = 0;  // (size - header) / item size
    std::size_t itemCount = 0;     // in use
    void* freeItem = nullptr;      // returned items, each one's first word links the next
    ui64 magic2 = PAGE_MAGIC;

    char* Items() { return reinterpret_cast<char*>(this) + sizeof(Page); }
  };
  static_assert(sizeof(Page) % 16 == 0, "items stay 16-byte aligned");

  const char* GetName() const { return name != nullptr ? name : "unnamed"; }

  // An item off the first partial page, or null when no page can be added. Under the lock.
  void* TakeItem() noexcept {
    if (partialPages.empty()) AddPage();
    Page* page = partialPages.front();
    if (page == nullptr) return nullptr;
    void* item = page->freeItem;
    if (item != nullptr) {
      std::memcpy(&page->freeItem, item, sizeof(void*));
      if (markFreeItems) SetMark(item, 0);
    } else {
      item = page->Items() + page->itemCount * sizeof(T);
    }
    if (++page->itemCount == page->maxItemCount) {
      partialPages.erase(page);
      fullPages.push_back(page);
    }
    ++itemCount;
    return item;
  }

  // Puts an item back on its page's free list; false, changing nothing, for a pointer that is not
  // an item of this heap in use. Under the lock.
  bool ReturnItem(void* ptr) noexcept {
    Page* page = FindItemPage(ptr);
    if (page == nullptr || IsFree(page, ptr)) return false;
    if (page->itemCount == page->maxItemCount) {
      // The page fills again before newer pages do.
      fullPages.erase(page);
      partialPages.push_front(page);
    }
    std::memcpy(ptr, &page->freeItem, sizeof(void*));
    if (markFreeItems) SetMark(ptr, FREE_MARK);
    page->freeItem = ptr;
    --itemCount;
    if (--page->itemCount == 0) ReleasePage(page);
    return true;
  }

  // The rare paths, out of line, so that the common ones stay short.
  [[gnu::noinline, gnu::cold]] void* OutOfMemory(bool nothrow) const {
    if (nothrow) return nullptr;
    OSTREL_UTIL_THROW(winsys::ERROR_NOT_ENOUGH_MEMORY,
                      FormatString("Out of memory allocating a '%s'.", GetName()));
  }
  [[gnu::noinline, gnu::cold]] static void RefuseFree(bool nothrow) {
    if (!nothrow) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  }
  // Gives an empty page back to the allocator.
  [[gnu::noinline]] void ReleasePage(Page* page) noexcept {
    partialPages.erase(page);
    pages.erase(page);
    if (page == lastPage) lastPage = nullptr;
    const std::size_t size = page->size;
    page->~Page();
    allocator.Free(page, size);
  }

  // Adds an empty page at the tail of partialPages; on failure adds nothing.
  void AddPage() noexcept {
    std::size_t size = minPageSize;
    void* memory = nullptr;
    try {
      memory = allocator.Alloc(size, true);
      if (memory == nullptr) return;
      pages.insert(memory);
    } catch (const Exception&) {
      return;
    } catch (const std::bad_alloc&) {
      allocator.Free(memory, size);
      return;
    }
    Page* page = new (memory) Page;
    page->size = size;
    page->maxItemCount = (size - sizeof(Page)) / sizeof(T);
    partialPages.push_back(page);
  }

  // The page of this heap whose item area holds ptr at an item boundary, or null. Only the
  // heap's own pages are looked at: the page starts at ptr rounded down to minPageSize, or one
  // minPageSize lower for an item in the slack of a larger page.
  Page* FindItemPage(const void* ptr) const {
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(ptr);
    const std::uintptr_t rounded = address & ~static_cast<std::uintptr_t>(minPageSize - 1);
    for (const std::uintptr_t start : {rounded, rounded - minPageSize}) {
      Page* page = LookUpPage(start);
      if (page == nullptr) continue;
      if (page->magic1 != PAGE_MAGIC || page->magic2 != PAGE_MAGIC) return nullptr;
      const std::uintptr_t items = reinterpret_cast<std::uintptr_t>(page->Items());
      if (address < items) return nullptr;
      const std::uintptr_t offset = address - items;
      if (offset % sizeof(T) != 0 || offset / sizeof(T) >= page->maxItemCount) return nullptr;
      return page;
    }
    return nullptr;
  }

  // The page starting at start when it is one of this heap's, else null. The page found last is
  // tried first: frees mostly come in runs from one page.
  Page* LookUpPage(std::uintptr_t start) const {
    if (lastPage != nullptr && start == reinterpret_cast<std::uintptr_t>(lastPage)) return lastPage;
    const auto it = pages.find(reinterpret_cast<void*>(start));
    if (it == pages.end()) return nullptr;
    lastPage = static_cast<Page*>(*it);
    return lastPage;
  }

  // The free mark sits after the free list's link.
  static void SetMark(void* item, ui64 mark) {
    std::memcpy(static_cast<char*>(item) + sizeof(void*), &mark, sizeof mark);
  }

  // Whether an item of the page is on its free list, where that is cheap to tell: it heads the
  // list, or it carries the free mark and is found on the list.
  bool IsFree(Page* page, const void* ptr) const {
    if (ptr == page->freeItem) return true;
    if (!markFreeItems) return false;
    ui64 mark;
    std::memcpy(&mark, static_cast<const char*>(ptr) + sizeof(void*), sizeof mark);
    if (mark != FREE_MARK) return false;
    for (void* item = page->freeItem; item != nullptr;) {
      if (item == ptr) return true;
      std::memcpy(&item, item, sizeof(void*));
    }
    return false;
  }

  const char* const name;
  const std::size_t minItemsInPage;
  const std::size_t minPageSize;
  std::size_t itemCount = 0;
  IntrusiveList<Page> fullPages;
  IntrusiveList<Page> partialPages;
  // The start of every page, so that a foreign pointer is refused without being read.
  std::unordered_set<void*> pages;
  mutable Page* lastPage = nullptr;  // the page LookUpPage found last; one of pages
  std::vector<const StoreCount*> stores;  // of the threads that keep items of this heap
  AlignedAllocator allocator;
  mutable Lock spinLock;
};

}  // namespace util
}  // namespace ostrel

// Gives a class its own page heap, registered under typeName (the class's name without its
// namespace, e.g. RefCounted::References) with at least minItems items a page. Place it in the
// public section of the class; its source file then holds OSTREL_UTIL_IMPLEMENT_HEAP. A derived
// class that is larger must declare its own heap.
#define OSTREL_UTIL_DECLARE_HEAP(typeName, minItems)                                     \
  static constexpr const char* HeapName = #typeName;                                     \
  static constexpr std::size_t HeapMinItemsInPage = minItems;                            \
  static void* operator new(std::size_t size);                                           \
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;           \
  static void* operator new(std::size_t, void* ptr) noexcept { return ptr; }             \
  static void operator delete(void* ptr) noexcept(false);                                \
  static void operator delete(void* ptr, const std::nothrow_t&) noexcept;                \
  static void operator delete(void*, void*) noexcept {}

// The allocation and release operators of a class that declared its heap; type is its name as
// seen from the source file's namespace.
#define OSTREL_UTIL_IMPLEMENT_HEAP(type)                                                  \
  void* type::operator new(std::size_t) {                                                 \
    return ::ostrel::util::Heap<type>::Instance().Alloc(false);                           \
  }                                                                                       \
  void* type::operator new(std::size_t, const std::nothrow_t&) noexcept {                 \
    return ::ostrel::util::Heap<type>::Instance().Alloc(true);                            \
  }                                                                                       \
  void type::operator delete(void* ptr) noexcept(false) {                                 \
    ::ostrel::util::Heap<type>::Instance().Free(ptr, false);                              \
  }                                                                                       \
  void type::operator delete(void* ptr, const std::nothrow_t&) noexcept {                 \
    ::ostrel::util::Heap<type>::Instance().Free(ptr, true);                               \
  }
