/*
 * Exercises the raw-buffer functions of Ed25519 and X25519 against published vectors, altered or
 * null inputs and the openssl tool. Test data starts as hexadecimal text, becomes byte strings
 * through FromHex, goes to the functions as bare pointers and comes back through ToHex for
 * comparison. Because those pointers carry no length, each buffer must already have its full size:
 * 64 bytes for a signature or an Ed25519 private key, 32 for the other keys and secrets. An
 * Ed25519 private key is its seed followed by its public half, so key + 32 serves as a public key.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "CryptoTestUtil.h"
#include "ostrel/crypto/Curve25519.h"

namespace ostrel {
namespace crypto {
namespace {

using namespace test;

// The carry loop below needs unsigned bytes: where char is signed, 0xff would enter the sum as -1.
// The pointer belongs to the string and is good only while that string lives.
const unsigned char* Bytes(const std::string& bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

// No key length is passed on, so privateKey must hold 64 bytes. An exception from SignBuffer
// passes through to the caller, which the test of the mismatched public half relies on.
std::string Sign(const std::string& message, const std::string& privateKey) {
  std::string signature(64, '\0');
  EXPECT_EQ(Ed25519::SignBuffer(message.data(), message.size(), privateKey.data(), &signature[0]),
            64u);
  return signature;
}

// Only the message length is passed on; publicKey must hold 32 bytes and signature 64.
bool Verify(const std::string& message, const std::string& publicKey,
            const std::string& signature) {
  return Ed25519::VerifyBufferSignature(message.data(), message.size(), publicKey.data(),
                                        signature.data());
}

// RFC 8032 section 7.1, the vectors with a message.
const struct {
  // Seed and public key are 64 digits each, so their texts can be joined and decoded together into
  // the 64-byte private key.
  const char* seed;
  const char* publicKey;
  // Also hexadecimal: "af82" is a message of two bytes, not four characters.
  const char* message;
  const char* signature;
} RFC8032[] = {
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, SignsAndVerifiesTheRFC8032Vectors) {
  for (const auto& v : RFC8032) {
    const std::string privateKey = FromHex(std::string(v.seed) + v.publicKey);
    const std::string signature = Sign(FromHex(v.message), privateKey);
    EXPECT_EQ(ToHex(signature), v.signature);
    // Verifies the signature just made, using the public key alone.
    EXPECT_TRUE(Verify(FromHex(v.message), FromHex(v.publicKey), signature));
  }
}

TEST(Ed25519, RefusesToSignWithAPublicHalfThatIsNotTheSeeds) {
  // Two signatures of one message under one seed and two public halves would give the scalar.
  const auto& v = RFC8032[0];
  // Both halves are valid by themselves, so only their pairing can be refused. The nonce depends
  // on seed and message but the hash k also covers the public half, so R would repeat while k
  // changes, and S1 - S2 = (k1 - k2) * a mod L would yield the scalar a.
  std::string privateKey = FromHex(std::string(v.seed) + RFC8032[1].publicKey);
  EXPECT_EQ(ThrownMessage([&] { Sign("m", privateKey); }),
            "Ed25519 private key does not match its public key.");
}

TEST(Ed25519, RejectsAlteredAndMalleatedSignatures) {
  const auto& v = RFC8032[1];
  const std::string message = FromHex(v.message);
  const std::string publicKey = FromHex(v.publicKey);
  const std::string signature = FromHex(v.signature);

  // S + L verifies under the equation; it must not be accepted as a second signature.
  std::string plusL = signature;
  // L is the order of the base point, stored like S with the least significant byte first, so the
  // addition can run upwards from index 0.
  const unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                               0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                               0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  // S fills bytes 32 to 63. Its first byte 0x18 plus 0xed gives 0x105: 0x05 is stored and 1
  // carried; next 0xff + 0xd3 + 1 = 0x1d3 stores 0xd3 and carries 1. S is below L, so the sum fits
  // in 32 bytes and no carry is left at the end.
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = Bytes(plusL)[32 + i] + L[i] + carry;
    plusL[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  std::string topBit = signature;
  // The last byte of S goes from 0x0a to 0x8a, which lifts S far above L.
  topBit[63] = static_cast<char>(topBit[63] | 0x80);
  std::string flippedR = signature;
  // Byte 5 lies in R, the first half of the signature.
  flippedR[5] = static_cast<char>(flippedR[5] ^ 0x01);
  std::string flippedS = signature;
  // Byte 40 is byte 8 of S. The altered S stays below L, so a range check on S is not enough to
  // refuse it.
  flippedS[40] = static_cast<char>(flippedS[40] ^ 0x01);
  // A y at p (not canonical) is no valid public key.
  const std::string nonCanonicalKey =
      FromHex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");

  // Each case changes one part of a triple that verifies, so a refusal can be put down to that
  // part.
  const struct {
    const char* what;
    std::string message, publicKey, signature;
  } cases[] = {
      {"S + L", message, publicKey, plusL},
      {"top bit of S", message, publicKey, topBit},
      {"bit of R", message, publicKey, flippedR},
      {"bit of S", message, publicKey, flippedS},
      {"message", message + "x", publicKey, signature},
      {"other key", message, FromHex(RFC8032[0].publicKey), signature},
      {"non-canonical key", message, nonCanonicalKey, signature},
  };
  // Without this the refusals below would prove nothing, as a Verify that always failed would pass
  // them; ASSERT ends the test here.
  ASSERT_TRUE(Verify(message, publicKey, signature));
  for (const auto& c : cases) EXPECT_FALSE(Verify(c.message, c.publicKey, c.signature)) << c.what;
}

TEST(Ed25519, NullAndEmptyArgumentsAreInvalid) {
  unsigned char key[64], signature[64] = {};
  // Filled first so that the calls below have a real key and differ from a valid call in one
  // argument only.
  Ed25519::CreateKey(key);
  const char* message = "m";
  // A length of 0 with a good pointer counts as invalid too, so an empty message can be neither
  // signed nor verified. The lambdas have different types; std::function lets them share one
  // array.
  const std::function<void()> calls[] = {
      [&] { Ed25519::SignBuffer(message, 0, key, signature); },
      [&] { Ed25519::SignBuffer(nullptr, 1, key, signature); },
      [&] { Ed25519::SignBuffer(message, 1, nullptr, signature); },
      [&] { Ed25519::SignBuffer(message, 1, key, nullptr); },
      [&] { Ed25519::VerifyBufferSignature(message, 0, key + 32, signature); },
      [&] { Ed25519::VerifyBufferSignature(message, 1, nullptr, signature); },
      [&] { Ed25519::VerifyBufferSignature(message, 1, key + 32, nullptr); },
      [&] { Ed25519::CreateKey(nullptr); },
      [&] { Ed25519::GetPublicKey(key, nullptr); },
      [&] { X25519::CreateKey(nullptr); },
      [&] { X25519::GetPublicKey(nullptr, key); },
      [&] { X25519::ComputeSharedSecret(key, nullptr, signature); },
  };
  for (const auto& call : calls) EXPECT_EQ(ThrownBy(call).errorCode, 87);
}

TEST(Ed25519, NewKeysCarryTheirPublicHalfAndSign) {
  unsigned char key[64], publicKey[32], signature[64];
  Ed25519::CreateKey(key);
  Ed25519::GetPublicKey(key, publicKey);
  // The public key handed out must equal bytes 32 to 63 of the private key.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(publicKey), 32),
            std::string(reinterpret_cast<char*>(key + 32), 32));
  Ed25519::SignBuffer("abc", 3, key, signature);
  EXPECT_TRUE(Ed25519::VerifyBufferSignature("abc", 3, publicKey, signature));
}

// RFC 7748 section 5.2 (the second has bit 255 of u set, which must be ignored) and 6.1.
TEST(X25519, MatchesTheRFC7748Vectors) {
  // The last two cases are the two sides of one exchange and so share a result; the table of
  // public keys below refers to them by index, so their order matters.
  const struct {
    const char *scalar, *u, *result;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    std::string secret(32, '\0');
    // The strings made by FromHex live until the end of the full expression, so their data()
    // pointers hold during the call.
    EXPECT_EQ(
        X25519::ComputeSharedSecret(FromHex(c.scalar).data(), FromHex(c.u).data(), &secret[0]),
        32u);
    EXPECT_EQ(ToHex(secret), c.result);
  }
  // The public keys of section 6.1.
  const struct {
    // Each side's public key is the u that the other side used above.
    const char *privateKey, *publicKey;
  } keys[] = {
      {cases[2].scalar, cases[3].u},
      {cases[3].scalar, cases[2].u},
  };
  for (const auto& k : keys) {
    std::string publicKey(32, '\0');
    X25519::GetPublicKey(FromHex(k.privateKey).data(), &publicKey[0]);
    EXPECT_EQ(ToHex(publicKey), k.publicKey);
  }
}

// X25519 scalars are multiples of 8, so a point whose order divides 8 gives an all-zero result
// whatever the private key. Such a secret would not depend on the key, hence the error instead of
// a result.
TEST(X25519, PeerPointsOfSmallOrderGiveNoSecret) {
  unsigned char key[32], secret[32];
  X25519::CreateKey(key);
  for (const char* u : {"0000000000000000000000000000000000000000000000000000000000000000",
                        "0100000000000000000000000000000000000000000000000000000000000000",
                        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    EXPECT_EQ(
        ThrownBy([&] { X25519::ComputeSharedSecret(key, FromHex(u).data(), secret); }).errorCode,
        87)
        << u;
  }
}

TEST(Curve25519, AgreesWithTheOpensslTool) {
  // Keys made here, read and used by openssl: its signature of a message equals ours, and its
  // X25519 secret with our key pair equals ours.
  TempFolder folder;
  // Both openssl commands write to this path, so the signature must be read before the second
  // command replaces it.
  const std::string out = folder.Path() + "/out";
  unsigned char key[64];
  Ed25519::CreateKey(key);
  const std::string seed(reinterpret_cast<char*>(key), 32);
  // The raw seed follows a fixed DER header, which works because the key length never varies. Only
  // the seed is handed over; openssl works out the public half itself.
  TempFile edKey(FromHex("302e020100300506032b657004220420") + seed);
  TempFile message("a message for openssl");
  Tool("openssl pkeyutl -sign -rawin -keyform DER -inkey " + edKey.Path() + " -in " +
       message.Path() + " -out " + out);
  // Ed25519 signatures are deterministic, so two implementations must agree byte for byte and not
  // merely verify each other's output.
  EXPECT_EQ(ToHex(ReadFile(out)),
            ToHex(Sign("a message for openssl", std::string(reinterpret_cast<char*>(key), 64))));

  unsigned char ours[32], theirs[32], theirPublic[32], secret[32];
  X25519::CreateKey(ours);
  X25519::CreateKey(theirs);
  X25519::GetPublicKey(theirs, theirPublic);
  // The secret is computed from our private key and the peer's public key, the same pair that
  // openssl receives below.
  X25519::ComputeSharedSecret(ours, theirPublic, secret);
  TempFile xKey(FromHex("302e020100300506032b656e04220420") +
                std::string(reinterpret_cast<char*>(ours), 32));
  // A public key has a DER header of its own, different from that of the private keys.
  TempFile peer(FromHex("302a300506032b656e032100") +
                std::string(reinterpret_cast<char*>(theirPublic), 32));
  Tool("openssl pkeyutl -derive -keyform DER -inkey " + xKey.Path() + " -peerform DER -peerkey " +
       peer.Path() + " -out " + out);
  EXPECT_EQ(ToHex(ReadFile(out)), ToHex(std::string(reinterpret_cast<char*>(secret), 32)));
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
