/*
 * An allocator that has no memory to give: a request for zero bytes yields null, a larger one
 * throws the out-of-memory error, and freeing does nothing.
 */
#include "ostrel/util/NullAllocator.h"

#include "ostrel/util/Exception.h"

namespace ostrel {
namespace util {

const char* NullAllocator::GetName() const { return "NullAllocator"; }

void* NullAllocator::Alloc(std::size_t size) {
  if (size == 0) return nullptr;
  OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_NOT_ENOUGH_MEMORY);
}

void NullAllocator::Free(void*, std::size_t) {}

NullAllocator& NullAllocator::Instance() {
  // Never deleted, so references to it stay valid during static destruction.
  static NullAllocator* const instance = new NullAllocator;
  return *instance;
}

}  // namespace util
}  // namespace ostrel
