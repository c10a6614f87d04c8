#pragma once
// CMAC: the cipher-based MAC over an OpenSSL block cipher in CBC mode, keyed with a
// SymmetricKey of the cipher's key length. One thread at a time uses an object; it keeps the
// key for its lifetime.

#include <openssl/types.h>

#include <memory>

#include "ostrel/crypto/MAC.h"
#include "ostrel/crypto/SymmetricKey.h"

namespace ostrel {
namespace crypto {

class MACContext;

class CMAC : public MAC {
 public:
  using SharedPtr = util::RefCounted::SharedPtr<CMAC>;

  // A null key or cipher throws Exception 87; a cipher OpenSSL's CMAC does not take, a key of
  // the wrong length or another OpenSSL failure throws the OpenSSL error.
  CMAC(SymmetricKey::SharedPtr key_, const EVP_CIPHER* cipher_);
  ~CMAC() override;

  // The cipher's block size.
  std::size_t GetMACLength() const override;
  void Init() override;
  void Update(const void* buffer, std::size_t length) override;
  std::size_t Final(void* output) override;

 private:
  const SymmetricKey::SharedPtr key;
  const EVP_CIPHER* const cipher;
  const std::unique_ptr<MACContext> ctx;
};

}  // namespace crypto
}  // namespace ostrel
