/*
 * Serves memory from the global heap through one shared instance, and reports exhaustion as an
 * Exception instead of a null pointer.
 */
#include "ostrel/util/DefaultAllocator.h"

#include <new>

#include "ostrel/util/Exception.h"

namespace ostrel {
namespace util {

const char* DefaultAllocator::GetName() const { return "DefaultAllocator"; }

void* DefaultAllocator::Alloc(std::size_t size) {
  // Null here means an empty request, not a failure; Free accepts it, since deleting null does
  // nothing.
  if (size == 0) return nullptr;
  void* ptr = ::operator new(size, std::nothrow);
  if (ptr == nullptr) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_NOT_ENOUGH_MEMORY);
  return ptr;
}

void DefaultAllocator::Free(void* ptr, std::size_t) { ::operator delete(ptr); }

DefaultAllocator& DefaultAllocator::Instance() {
  // Never destroyed, so buffers freed during static destruction still find their allocator.
  static DefaultAllocator* const instance = new DefaultAllocator;
  return *instance;
}

void DefaultAllocator::StaticInit() {
  static SpinLock lock;
  static bool done = false;
  Register(lock, done, "DefaultAllocator", [] { return static_cast<Allocator*>(&Instance()); });
}

}  // namespace util
}  // namespace ostrel
