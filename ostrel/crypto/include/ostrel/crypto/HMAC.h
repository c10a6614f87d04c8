#pragma once
// HMAC: the keyed-hash MAC over an OpenSSL digest, keyed with a SymmetricKey of any length.
// One thread at a time uses an object; it keeps the key for its lifetime.

#include <openssl/types.h>

#include <memory>

#include "ostrel/crypto/MAC.h"
#include "ostrel/crypto/SymmetricKey.h"

namespace ostrel {
namespace crypto {

class MACContext;

class HMAC : public MAC {
 public:
  using SharedPtr = util::RefCounted::SharedPtr<HMAC>;

  // A null key or md throws Exception 87; an OpenSSL failure throws the OpenSSL error.
  HMAC(SymmetricKey::SharedPtr key_, const EVP_MD* md_);
  ~HMAC() override;

  // The digest's length.
  std::size_t GetMACLength() const override;
  void Init() override;
  void Update(const void* buffer, std::size_t length) override;
  std::size_t Final(void* output) override;

 private:
  const SymmetricKey::SharedPtr key;
  const EVP_MD* const md;
  const std::unique_ptr<MACContext> ctx;
};

}  // namespace crypto
}  // namespace ostrel
