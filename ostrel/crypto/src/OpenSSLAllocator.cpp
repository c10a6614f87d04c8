/*
 * Serves memory from OpenSSL's heap through the library's allocator interface, as one process-wide
 * instance that StaticInit registers.
 */
#include "ostrel/crypto/OpenSSLAllocator.h"

#include <openssl/crypto.h>

#include "ostrel/util/Exception.h"
#include "ostrel/util/SpinLock.h"
#include "winsys/errors.h"

namespace ostrel {
namespace crypto {

const char* OpenSSLAllocator::GetName() const { return "OpenSSLAllocator"; }

// A size of 0 gives null without an error; Free accepts that null, since OPENSSL_free ignores it.
void* OpenSSLAllocator::Alloc(std::size_t size) {
  if (size == 0) return nullptr;
  void* block = OPENSSL_malloc(size);
  if (block == nullptr) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

void OpenSSLAllocator::Free(void* ptr, std::size_t) { OPENSSL_free(ptr); }

// The instance is never deleted, so blocks can still be freed while other static objects are being
// destroyed.
OpenSSLAllocator& OpenSSLAllocator::Instance() {
  static OpenSSLAllocator* const instance = new OpenSSLAllocator;
  return *instance;
}

void OpenSSLAllocator::StaticInit() {
  // Static, so that repeated calls pass the same lock and flag to Register.
  static util::SpinLock lock;
  static bool done = false;
  Register(lock, done, "OpenSSLAllocator",
           [] { return static_cast<util::Allocator*>(&Instance()); });
}

}  // namespace crypto
}  // namespace ostrel
