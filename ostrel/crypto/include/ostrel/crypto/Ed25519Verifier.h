#pragma once
// Ed25519Verifier: the Verifier of Ed25519 keys: the bytes are hashed with the message digest, and
// the digest is what Ed25519 verifies (so both sides must use the same digest). StaticInit
// registers all four kinds of Verifier once per process. One thread at a time uses an object; it
// uses the message digest's running state, so the digest belongs to it.

#include <cstddef>

#include "ostrel/crypto/Verifier.h"

namespace ostrel {
namespace crypto {

class Ed25519Verifier : public Verifier {
 public:
  // The key must be a public Ed25519AsymmetricKey, else Exception 87.
  Ed25519Verifier(AsymmetricKey::SharedPtr key_, MessageDigest::SharedPtr messageDigest_);

  void Init() override;
  void Update(const void* buffer, std::size_t bufferLength) override;
  // A null signature or a length other than 64 throws Exception 87.
  bool Final(const void* signature, std::size_t signatureLength) override;

  // Registers "RSA", "DSA", "EC" (OpenSSLVerifier) and "Ed25519" once per process; later calls
  // return at once.
  static void StaticInit();
};

}  // namespace crypto
}  // namespace ostrel
