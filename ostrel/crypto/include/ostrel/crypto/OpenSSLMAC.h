#pragma once
// OpenSSLMAC: the part HMAC and CMAC share, a MAC computed by one OpenSSL MAC context that is
// keyed once and restarted for every message, with the key kept for the object's lifetime.
// One thread at a time uses an object.

#include <cstddef>
#include <memory>

#include "ostrel/crypto/MAC.h"
#include "ostrel/crypto/SymmetricKey.h"

namespace ostrel {
namespace crypto {

class MACContext;

class OpenSSLMAC : public MAC {
 public:
  ~OpenSSLMAC() override;

  void Init() override;
  void Update(const void* buffer, std::size_t length) override;
  std::size_t Final(void* output) override;

 protected:
  OpenSSLMAC(SymmetricKey::SharedPtr key_, std::unique_ptr<MACContext> ctx_);

 private:
  const SymmetricKey::SharedPtr key;
  const std::unique_ptr<MACContext> ctx;
};

}  // namespace crypto
}  // namespace ostrel
