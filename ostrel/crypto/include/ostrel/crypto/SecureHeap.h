#pragma once
// Page heaps in secure memory for classes that hold secrets: like the foundation's per-type
// heaps, but their pages come from SecureAllocator (locked, left out of core dumps, wiped when
// released). A class declares its heap with OSTREL_UTIL_DECLARE_HEAP and its source file holds
// OSTREL_CRYPTO_IMPLEMENT_SECURE_HEAP. Any thread may allocate and free; like the foundation's
// heaps they stay usable in a child of fork.

#include <atomic>

#include "ostrel/util/Heap.h"
#include "ostrel/util/SecureAllocator.h"

namespace ostrel {
namespace crypto {

// The one secure heap of T, named and sized by its OSTREL_UTIL_DECLARE_HEAP; never destroyed.
// Made as the foundation's type heaps are (util::Heap::Singleton), so every fork holds its lock,
// which is also held while pages are mapped and locked.
template <typename T>
util::Heap<T>& SecureHeap() {
  static std::atomic<util::Heap<T>*> heap{nullptr};
  return util::Heap<T>::Singleton(heap, [] {
    return new util::Heap<T>(T::HeapName, T::HeapMinItemsInPage,
                             util::SecureAllocator::Instance());
  });
}

}  // namespace crypto
}  // namespace ostrel

// The allocation and release operators of a class that declared its heap, over SecureHeap.
#define OSTREL_CRYPTO_IMPLEMENT_SECURE_HEAP(type)                         \
  void* type::operator new(std::size_t) {                                 \
    return ::ostrel::crypto::SecureHeap<type>().Alloc(false);             \
  }                                                                       \
  void* type::operator new(std::size_t, const std::nothrow_t&) noexcept { \
    return ::ostrel::crypto::SecureHeap<type>().Alloc(true);              \
  }                                                                       \
  void type::operator delete(void* ptr) noexcept(false) {                 \
    ::ostrel::crypto::SecureHeap<type>().Free(ptr, false);                \
  }                                                                       \
  void type::operator delete(void* ptr, const std::nothrow_t&) noexcept { \
    ::ostrel::crypto::SecureHeap<type>().Free(ptr, true);                 \
  }
