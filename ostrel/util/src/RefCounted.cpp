#include "ostrel/util/RefCounted.h"

#include <typeinfo>

#include "HeapThreadCache.h"
#include "ostrel/util/StringUtils.h"

namespace ostrel {
namespace util {

static_assert(sizeof(RefCounted::References) == 8, "a References block is two 32-bit counts");

// Every shared object takes a block, and run-loop jobs are made on one thread and freed on
// another at a high rate: the blocks pass through each thread's store in front of their heap.
void* RefCounted::References::operator new(std::size_t) {
  return HeapThreadCache<References>::Alloc();
}

void* RefCounted::References::operator new(std::size_t, const std::nothrow_t&) noexcept {
  try {
    return HeapThreadCache<References>::Alloc();
  } catch (...) {
    return nullptr;
  }
}

void RefCounted::References::operator delete(void* ptr) noexcept(false) {
  HeapThreadCache<References>::Free(ptr);
}

void RefCounted::References::operator delete(void* ptr, const std::nothrow_t&) noexcept {
  HeapThreadCache<References>::Free(ptr);
}

void RefCounted::References::ReleaseWeakRef() {
  if (weak.fetch_sub(1) == 1) delete this;
}

bool RefCounted::References::TryAddSharedRef() {
  ui32 count = shared.load();
  while (count != 0) {
    if (shared.compare_exchange_weak(count, count + 1)) return true;
  }
  return false;
}

RefCounted::RefCounted() : references(new References) {}

RefCounted::RefCounted(const RefCounted&) : RefCounted() {}

RefCounted::~RefCounted() {
  const ui32 shared = references->shared.load();
  if (shared != 0) {
    detail::ReportDestroyedInUse(
        __FILE__, OSTREL_UTIL_FUNCTION.c_str(), __LINE__, OSTREL_UTIL_BUILD_TIME,
        FormatString("%s : %u\n", detail::TypeName(typeid(*this)).c_str(), shared));
  }
  references->ReleaseWeakRef();
}

void RefCounted::DeleteSelf() { delete this; }

ui32 RefCounted::Release() {
  const ui32 before = references->shared.fetch_sub(1);
  if (before == 1) DeleteSelf();
  return before - 1;
}

}  // namespace util
}  // namespace ostrel
