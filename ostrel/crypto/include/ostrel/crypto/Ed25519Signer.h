#pragma once
// Ed25519Signer: the Signer of Ed25519 keys: the bytes are hashed with the message digest, and the
// digest is what Ed25519 signs (so both sides must use the same digest). StaticInit registers
// all four kinds of Signer once per process. One thread at a time uses an object; it uses the
// message digest's running state, so the digest belongs to it.

#include <cstddef>

#include "ostrel/crypto/Signer.h"

namespace ostrel {
namespace crypto {

class Ed25519Signer : public Signer {
 public:
  // The key must be a private Ed25519AsymmetricKey, else Exception 87.
  Ed25519Signer(AsymmetricKey::SharedPtr key_, MessageDigest::SharedPtr messageDigest_);

  void Init() override;
  void Update(const void* buffer, std::size_t bufferLength) override;
  // Writes the 64-byte signature of the digest; a null signature throws Exception 87.
  std::size_t Final(void* signature) override;

  // Registers "RSA", "DSA", "EC" (OpenSSLSigner) and "Ed25519" once per process; later calls
  // return at once.
  static void StaticInit();
};

}  // namespace crypto
}  // namespace ostrel
