#pragma once
// HMAC: the keyed-hash MAC over an OpenSSL digest, keyed with a SymmetricKey of any length.
// One thread at a time uses an object; it keeps the key for its lifetime.

#include <openssl/types.h>

#include "ostrel/crypto/OpenSSLMAC.h"

namespace ostrel {
namespace crypto {

class HMAC : public OpenSSLMAC {
 public:
  using SharedPtr = util::RefCounted::SharedPtr<HMAC>;

  // A null key or md throws Exception 87; an OpenSSL failure throws the OpenSSL error.
  HMAC(SymmetricKey::SharedPtr key, const EVP_MD* md_);

  // The digest's length.
  std::size_t GetMACLength() const override;

 private:
  const EVP_MD* const md;
};

}  // namespace crypto
}  // namespace ostrel
