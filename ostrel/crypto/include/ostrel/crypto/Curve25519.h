#pragma once
// The library's own Curve25519 primitives on raw byte arrays: Ed25519 signatures (RFC 8032,
// pure, no context) and X25519 key agreement (RFC 7748). Private key of Ed25519: the 32-byte
// seed then the 32-byte public key; signature: R then S. X25519 private keys are stored as
// drawn and clamped at every use. Everything that touches secrets runs in constant time; only
// verification (public data) is variable-time. No state: any thread may call. Null pointers and
// zero lengths throw Exception 87.

#include <cstddef>

namespace ostrel {
namespace crypto {

class Ed25519 {
 public:
  static constexpr std::size_t PRIVATE_KEY_LENGTH = 64;
  static constexpr std::size_t PUBLIC_KEY_LENGTH = 32;
  static constexpr std::size_t SIGNATURE_LENGTH = 64;

  // A new key pair from 32 fresh random bytes.
  static void CreateKey(void* privateKey);
  // Copies bytes 32 to 63 of the private key.
  static void GetPublicKey(const void* privateKey, void* publicKey);
  // Signs a non-empty message; returns 64. The stored public half must be the one the seed
  // derives, else -1 "Ed25519 private key does not match its public key." (signing with a
  // foreign public half would reveal the secret scalar).
  static std::size_t SignBuffer(const void* message, std::size_t messageLength,
                                const void* privateKey, void* signature);
  // Whether the signature of a non-empty message is valid: S below the group order, the public
  // key a valid point encoding, the equation met. Never throws for a bad signature.
  static bool VerifyBufferSignature(const void* message, std::size_t messageLength,
                                    const void* publicKey, const void* signature);
};

class X25519 {
 public:
  static constexpr std::size_t KEY_LENGTH = 32;

  // 32 fresh random bytes, unclamped; returns 32.
  static std::size_t CreateKey(void* privateKey);
  // X25519 (clamped private key, 9).
  static void GetPublicKey(const void* privateKey, void* publicKey);
  // X25519 (clamped own private key, peer's u-coordinate with bit 255 ignored); returns 32.
  // An all-zero secret (a peer point of small order) throws Exception 87.
  static std::size_t ComputeSharedSecret(const void* privateKey, const void* peerPublicKey,
                                         void* sharedSecret);
};

}  // namespace crypto
}  // namespace ostrel
