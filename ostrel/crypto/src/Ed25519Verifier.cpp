/*
 * Checks a signature made over a message's digest: Init and Update drive the digest, and Final
 * verifies its output with the public key. The digest has to be the one the signer used.
 */
#include "ostrel/crypto/Ed25519Verifier.h"

#include <openssl/evp.h>

#include "KindRegistry.h"
#include "ostrel/crypto/Curve25519.h"
#include "ostrel/crypto/OpenSSLVerifier.h"

namespace ostrel {
namespace crypto {
Ed25519Verifier::Ed25519Verifier(AsymmetricKey::SharedPtr key_,
                                 MessageDigest::SharedPtr messageDigest_)
    : Verifier(std::move(key_), std::move(messageDigest_)) {
  Ed25519KeyOf(key, false);
}

void Ed25519Verifier::Init() { messageDigest->Init(); }

void Ed25519Verifier::Update(const void* buffer, std::size_t bufferLength) {
  messageDigest->Update(buffer, bufferLength);
}

bool Ed25519Verifier::Final(const void* signature, std::size_t signatureLength) {
  // A signature of the wrong length is an argument error, not a false result, and is refused
  // before the digest is finished.
  OSTREL_CRYPTO_CHECK_ARGUMENT(signature != nullptr &&
                               signatureLength == Ed25519::SIGNATURE_LENGTH);
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  const std::size_t length = messageDigest->Final(digest);
  return Ed25519::VerifyBufferSignature(digest, length,
                                        Ed25519KeyOf(key, false).GetPublicKeyBytes(), signature);
}

void Ed25519Verifier::StaticInit() { RegisterKinds<Verifier, OpenSSLVerifier, Ed25519Verifier>(); }

}  // namespace crypto
}  // namespace ostrel
