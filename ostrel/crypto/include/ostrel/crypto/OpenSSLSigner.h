#pragma once
// OpenSSLSigner: the Signer of RSA, DSA and EC keys: OpenSSL's digest-sign operations with the
// message digest's algorithm. StaticInit registers the kind under a key type. One thread at a
// time uses an object.

#include <cstddef>

#include "ostrel/crypto/OpenSSLDeleters.h"
#include "ostrel/crypto/Signer.h"

namespace ostrel {
namespace crypto {

class OpenSSLSigner : public Signer {
 public:
  // The key must be a private OpenSSLAsymmetricKey of type RSA, DSA or EC, else Exception 87;
  // OpenSSL refusing the key and digest throws the OpenSSL error. Made started.
  OpenSSLSigner(AsymmetricKey::SharedPtr key_, MessageDigest::SharedPtr messageDigest_);

  // Restarts; OpenSSL failures throw the OpenSSL error.
  void Init() override;
  void Update(const void* buffer, std::size_t bufferLength) override;
  // Room: the key length in bits, taken as bytes (at least any signature of the key).
  std::size_t Final(void* signature) override;

  // Adds keyType to the map; a name already present throws -1 "'%s' is already registered.".
  static void StaticInit(const char* keyType);

 private:
  const EVP_MD_CTXPtr ctx;
};

}  // namespace crypto
}  // namespace ostrel
