/*
 * Serves memory from the winsys global allocation calls through the Allocator interface, turning a
 * failed allocation into an exception that carries the OS error; the one shared instance is never
 * destroyed, so it stays usable during static destruction.
 */
#include "ostrel/util/HGLOBALAllocator.h"

#include "ostrel/util/Exception.h"
#include "winsys/global_memory.h"

namespace ostrel {
namespace util {

const char* HGLOBALAllocator::GetName() const { return "HGLOBALAllocator"; }

void* HGLOBALAllocator::Alloc(std::size_t size) { return Alloc(winsys::GMEM_FIXED, size); }

void* HGLOBALAllocator::Alloc(ui32 flags, std::size_t size) {
  // A request for zero bytes gives null without an OS call, and Free accepts that null.
  if (size == 0) return nullptr;
  winsys::hglobal handle = winsys::global_alloc(flags, size);
  if (handle == nullptr) OSTREL_UTIL_THROW_ERROR_CODE(OSTREL_UTIL_OS_ERROR_CODE);
  return handle;
}

void HGLOBALAllocator::Free(void* ptr, std::size_t) {
  if (ptr != nullptr) winsys::global_free(ptr);
}

HGLOBALAllocator& HGLOBALAllocator::Instance() {
  static HGLOBALAllocator* const instance = new HGLOBALAllocator;
  return *instance;
}

void HGLOBALAllocator::StaticInit() {
  static SpinLock lock;
  static bool done = false;
  Register(lock, done, "HGLOBALAllocator", [] { return static_cast<Allocator*>(&Instance()); });
}

}  // namespace util
}  // namespace ostrel
