#pragma once
// OpenSSLAllocator: a foundation allocator whose blocks come from OpenSSL's own allocation
// routines, registered as "OpenSSLAllocator" so that serialized buffers naming it read back
// with it. Any thread may call it; the one instance lives until the process ends.

#include "ostrel/util/Allocator.h"

namespace ostrel {
namespace crypto {

class OpenSSLAllocator : public util::Allocator {
 public:
  // "OpenSSLAllocator".
  const char* GetName() const override;
  // Null for size 0; otherwise a block from OPENSSL_malloc. Exhausted memory throws Exception
  // 8, as every foundation allocator does, since buffers use the block without a check.
  void* Alloc(std::size_t size) override;
  // OPENSSL_free; null does nothing. The size is not needed.
  void Free(void* ptr, std::size_t size) override;

  static OpenSSLAllocator& Instance();
  // Registers "OpenSSLAllocator" once per process; -1 "'%s' is already registered." when
  // something else registered the name first.
  static void StaticInit();
};

}  // namespace crypto
}  // namespace ostrel
