#pragma once
// CMAC: the cipher-based MAC over an OpenSSL block cipher in CBC mode, keyed with a
// SymmetricKey of the cipher's key length. One thread at a time uses an object; it keeps the
// key for its lifetime.

#include <openssl/types.h>

#include "ostrel/crypto/OpenSSLMAC.h"

namespace ostrel {
namespace crypto {

class CMAC : public OpenSSLMAC {
 public:
  using SharedPtr = util::RefCounted::SharedPtr<CMAC>;

  // A null key or cipher throws Exception 87; a cipher OpenSSL's CMAC does not take, a key of
  // the wrong length or another OpenSSL failure throws the OpenSSL error.
  CMAC(SymmetricKey::SharedPtr key, const EVP_CIPHER* cipher_);

  // The cipher's block size.
  std::size_t GetMACLength() const override;

 private:
  const EVP_CIPHER* const cipher;
};

}  // namespace crypto
}  // namespace ostrel
