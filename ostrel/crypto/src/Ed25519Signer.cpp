/*
 * Signs the digest of a message, not the message itself: Update feeds the digest, and Final signs
 * its result with the private key. A verifier therefore has to use the same digest.
 */
#include "ostrel/crypto/Ed25519Signer.h"

#include <openssl/evp.h>

#include "KindRegistry.h"
#include "ostrel/crypto/Curve25519.h"
#include "ostrel/crypto/OpenSSLSigner.h"

namespace ostrel {
namespace crypto {
Ed25519Signer::Ed25519Signer(AsymmetricKey::SharedPtr key_, MessageDigest::SharedPtr messageDigest_)
    : Signer(std::move(key_), std::move(messageDigest_)) {
  // Called for its check alone, so that a wrong key fails here; it takes the member, as key_ has
  // been moved from.
  Ed25519KeyOf(key, true);
}

void Ed25519Signer::Init() { messageDigest->Init(); }

void Ed25519Signer::Update(const void* buffer, std::size_t bufferLength) {
  messageDigest->Update(buffer, bufferLength);
}

std::size_t Ed25519Signer::Final(void* signature) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(signature != nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  const std::size_t length = messageDigest->Final(digest);
  return Ed25519::SignBuffer(digest, length, Ed25519KeyOf(key, true).GetPrivateKey(), signature);
}

void Ed25519Signer::StaticInit() { RegisterKinds<Signer, OpenSSLSigner, Ed25519Signer>(); }

}  // namespace crypto
}  // namespace ostrel
