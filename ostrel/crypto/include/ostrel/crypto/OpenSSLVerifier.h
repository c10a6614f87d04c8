#pragma once
// OpenSSLVerifier: the Verifier of RSA, DSA and EC keys: OpenSSL's digest-verify operations with
// the message digest's algorithm. StaticInit registers the kind under a key type. One thread at a
// time uses an object.

#include <cstddef>

#include "ostrel/crypto/OpenSSLDeleters.h"
#include "ostrel/crypto/Verifier.h"

namespace ostrel {
namespace crypto {

class OpenSSLVerifier : public Verifier {
 public:
  // The key must be a public OpenSSLAsymmetricKey of type RSA, DSA or EC, else Exception 87;
  // OpenSSL refusing the key and digest throws the OpenSSL error. Made started.
  OpenSSLVerifier(AsymmetricKey::SharedPtr key_, MessageDigest::SharedPtr messageDigest_);

  // Restarts; OpenSSL failures throw the OpenSSL error.
  void Init() override;
  void Update(const void* buffer, std::size_t bufferLength) override;
  // A null signature or a length of 0 throws Exception 87; a wrong signature is false.
  bool Final(const void* signature, std::size_t signatureLength) override;

  // Adds keyType to the map; a name already present throws -1 "'%s' is already registered.".
  static void StaticInit(const char* keyType);

 private:
  const EVP_MD_CTXPtr ctx;
};

}  // namespace crypto
}  // namespace ostrel
