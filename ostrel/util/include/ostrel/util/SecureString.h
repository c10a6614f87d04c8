#pragma once
// Standard containers whose storage comes from SecureAllocator (locked pages, wiped on
// release), for secrets: SecureString and SecureVector. Like their standard counterparts, one
// thread uses an object at a time. A SecureString short enough for the string's own inline
// buffer (15 bytes) keeps its characters inside the object, outside the secure pages.

#include <cstddef>
#include <string>
#include <vector>

#include "ostrel/util/SecureAllocator.h"

namespace ostrel {
namespace util {

// A standard allocator over the process's SecureAllocator.
template <typename T>
struct SecureStdAllocator {
  using value_type = T;

  SecureStdAllocator() noexcept = default;
  template <typename U>
  SecureStdAllocator(const SecureStdAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    return static_cast<T*>(SecureAllocator::Instance().Alloc(count * sizeof(T)));
  }
  void deallocate(T* ptr, std::size_t count) {
    SecureAllocator::Instance().Free(ptr, count * sizeof(T));
  }

  template <typename U>
  bool operator==(const SecureStdAllocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const SecureStdAllocator<U>&) const noexcept {
    return false;
  }
};

using SecureString = std::basic_string<char, std::char_traits<char>, SecureStdAllocator<char>>;
template <typename T>
using SecureVector = std::vector<T, SecureStdAllocator<T>>;

}  // namespace util
}  // namespace ostrel
