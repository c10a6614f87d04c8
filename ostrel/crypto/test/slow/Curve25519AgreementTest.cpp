// 10,000 random cases of the library's own Ed25519 and X25519 arithmetic against OpenSSL's.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>

#include "ostrel/crypto/Curve25519.h"
#include "ostrel/crypto/OpenSSLDeleters.h"

namespace ostrel {
namespace crypto {
namespace {

// Message lengths repeat after 200 cases, so this count visits each length 50 times.
constexpr int CASES = 10000;

// Reads exactly 32 bytes at key. For Ed25519 that is the front half of the 64-byte key, since the
// public key fills the back half.
EVP_PKEYPtr RawPrivateKey(int type, const unsigned char* key) {
  EVP_PKEYPtr pkey(EVP_PKEY_new_raw_private_key(type, nullptr, key, 32));
  EXPECT_TRUE(pkey);
  return pkey;
}

std::string RawPublicKey(const EVP_PKEY* pkey) {
  std::string bytes(32, '\0');
  std::size_t length = bytes.size();
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(&bytes[0]), &length),
            1);
  return bytes;
}

// Ed25519 does its own hashing, so the digest argument stays null and the one-shot EVP_DigestSign
// takes the whole message in a single call.
std::string OpenSSLSign(const EVP_PKEY* pkey, const unsigned char* message, std::size_t length) {
  EVP_MD_CTXPtr ctx(EVP_MD_CTX_new());
  std::string signature(64, '\0');
  std::size_t signatureLength = signature.size();
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, const_cast<EVP_PKEY*>(pkey)),
            1);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(&signature[0]),
                           &signatureLength, message, length),
            1);
  return signature;
}

bool OpenSSLVerify(const EVP_PKEY* pkey, const unsigned char* message, std::size_t length,
                   const std::string& signature) {
  EVP_MD_CTXPtr ctx(EVP_MD_CTX_new());
  EXPECT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, const_cast<EVP_PKEY*>(pkey)),
            1);
  // Comparing with 1 turns both a mismatch (0) and an error (negative) into a refusal.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), message, length) == 1;
}

TEST(Curve25519Agreement, Ed25519KeysSignaturesAndVerdictsMatchOpenSSL) {
  unsigned char message[200];
  for (int i = 0; i < CASES; ++i) {
    unsigned char key[64];
    Ed25519::CreateKey(key);
    const EVP_PKEYPtr pkey = RawPrivateKey(EVP_PKEY_ED25519, key);
    ASSERT_EQ(RawPublicKey(pkey.get()), std::string(reinterpret_cast<char*>(key + 32), 32));

    // The length runs from 1 to 200 and wraps: i = 0 gives 1, i = 199 gives 200, i = 200 gives 1
    // again. It is never 0, which the modulo by length further down relies on.
    const std::size_t length = 1 + static_cast<std::size_t>(i) % sizeof message;
    ASSERT_EQ(RAND_bytes(message, static_cast<int>(length)), 1);
    std::string ours(64, '\0');
    Ed25519::SignBuffer(message, length, key, &ours[0]);
    // Ed25519 signatures are deterministic, so two correct signers must agree byte for byte.
    ASSERT_EQ(ours, OpenSSLSign(pkey.get(), message, length)) << i;

    // Every other case is damaged (one bit of the signature or of the message): both say no.
    if (i % 2 == 1) {
      // i = 5 flips bit 5 of signature byte 5; i = 3 flips the lowest bit of byte 3 in a 4-byte
      // message.
      if (i % 4 == 1) {
        ours[static_cast<std::size_t>(i) % 64] ^= static_cast<char>(1 << (i % 8));
      } else {
        message[static_cast<std::size_t>(i) % length] ^= 1;
      }
    }
    const bool verdict = Ed25519::VerifyBufferSignature(message, length, key + 32, ours.data());
    ASSERT_EQ(verdict, OpenSSLVerify(pkey.get(), message, length, ours)) << i;
    // Agreement alone would also pass if both sides were wrong, so the verdict is held against the
    // known answer too: even cases are intact, odd ones damaged.
    ASSERT_EQ(verdict, i % 2 == 0) << i;
  }
}

TEST(Curve25519Agreement, X25519PublicKeysAndSecretsMatchOpenSSL) {
  for (int i = 0; i < CASES; ++i) {
    unsigned char ours[32], theirs[32], theirPublic[32], secret[32];
    X25519::CreateKey(ours);
    X25519::CreateKey(theirs);
    const EVP_PKEYPtr ourKey = RawPrivateKey(EVP_PKEY_X25519, ours);
    const EVP_PKEYPtr theirKey = RawPrivateKey(EVP_PKEY_X25519, theirs);
    X25519::GetPublicKey(theirs, theirPublic);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(theirPublic), 32), RawPublicKey(theirKey.get()));
    X25519::ComputeSharedSecret(ours, theirPublic, secret);

    EVP_PKEY_CTXPtr ctx(EVP_PKEY_CTX_new(ourKey.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
    // The peer is given as a private key object; the derivation uses only its public half, the
    // same value theirPublic holds.
    ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), theirKey.get()), 1);
    unsigned char expected[32];
    std::size_t length = sizeof expected;
    ASSERT_EQ(EVP_PKEY_derive(ctx.get(), expected, &length), 1);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(secret), 32),
              std::string(reinterpret_cast<char*>(expected), 32))
        << i;
  }
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
