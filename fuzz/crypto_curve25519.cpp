// Ed25519 signatures and X25519 public keys from outside: the first 32 bytes are a public key
// (also used as a peer's X25519 key), the next 64 a signature, the rest the message. Verifying
// answers true or false; the shared secret is computed or refused with Exception 87.

#include <cstddef>
#include <cstdint>

#include "ostrel/crypto/Curve25519.h"
#include "ostrel/util/Exception.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 32 + 64 + 1) return 0;
  crypto::Ed25519::VerifyBufferSignature(data + 96, size - 96, data, data + 32);
  static const unsigned char privateKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  unsigned char secret[32];
  try {
    crypto::X25519::ComputeSharedSecret(privateKey, data, secret);
  } catch (const util::Exception&) {
  }
  return 0;
}
