/*
 * Hands out memory for sensitive data straight from mmap, locked in RAM and left out of core
 * dumps. Free needs the size given to Alloc, as no record of it is kept. ReservePages adjusts the
 * process limit that mlock is held to.
 */
#include "ostrel/util/SecureAllocator.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ostrel/util/Exception.h"

namespace ostrel {
namespace util {

const char* SecureAllocator::GetName() const { return "SecureAllocator"; }

void* SecureAllocator::Alloc(std::size_t size) {
  if (size == 0) return nullptr;
  void* ptr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (ptr == MAP_FAILED) OSTREL_UTIL_THROW_ERROR_CODE(OSTREL_UTIL_OS_ERROR_CODE);
  if (madvise(ptr, size, MADV_DONTDUMP) != 0 || mlock(ptr, size) != 0) {
    // The error code is saved first because munmap may overwrite errno.
    const OSTREL_UTIL_ERROR_CODE errorCode = OSTREL_UTIL_OS_ERROR_CODE;
    munmap(ptr, size);
    OSTREL_UTIL_THROW_ERROR_CODE(errorCode);
  }
  return ptr;
}

void SecureAllocator::Free(void* ptr, std::size_t size) {
  if (ptr == nullptr) return;
  // Wiped while still locked, so the bytes never reach swap.
  explicit_bzero(ptr, size);
  if (munlock(ptr, size) != 0 || munmap(ptr, size) != 0) {
    OSTREL_UTIL_THROW_ERROR_CODE(OSTREL_UTIL_OS_ERROR_CODE);
  }
}

void SecureAllocator::ReservePages(std::size_t minimumWorkingSetSize,
                                   std::size_t maximumWorkingSetSize) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
    OSTREL_UTIL_THROW_ERROR_CODE(OSTREL_UTIL_OS_ERROR_CODE);
  }
  limit.rlim_cur = minimumWorkingSetSize;
  // The hard limit is never lowered, since an unprivileged process could not raise it again. The
  // soft limit is set to the minimum as given, even if it was higher.
  limit.rlim_max = std::max<rlim_t>(limit.rlim_max, maximumWorkingSetSize);
  if (setrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
    OSTREL_UTIL_THROW_ERROR_CODE(OSTREL_UTIL_OS_ERROR_CODE);
  }
}

SecureAllocator& SecureAllocator::Instance() {
  // Never deleted, so it stays usable while static objects are being destroyed.
  static SecureAllocator* const instance = new SecureAllocator;
  return *instance;
}

void SecureAllocator::StaticInit() {
  static SpinLock lock;
  static bool done = false;
  Register(lock, done, "SecureAllocator", [] { return static_cast<Allocator*>(&Instance()); });
}

}  // namespace util
}  // namespace ostrel
