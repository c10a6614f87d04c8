/*
 * Checks the ways to derive a SymmetricKey: PBKDF2 in two implementations, HKDF, PBKDF1, a digest
 * chain over secret and salt, and random keys. Results are held against published vectors, the
 * openssl command and Python's hashlib, and the two PBKDF2 implementations against each other.
 * Small wrappers turn strings into pointer and length pairs and fill in a fixed ID, so the tests
 * deal with key bytes. Refused arguments are expected as errorCode 87. The last tests go below the
 * key class, to the raw PBKDF2 routine and the iteration loop.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "../src/LaterIterations.h"
#include "CryptoTestUtil.h"
#include "ostrel/crypto/PBKDF2.h"
#include "ostrel/crypto/SymmetricKey.h"

namespace ostrel {
namespace crypto {
namespace {

using namespace test;
using Mode = SymmetricKey::HKDFMode;
using Hash = SymmetricKey::PBKDF2Hash;

// The ID is handed in and not computed from the key material, so one constant serves every
// derivation here.
const ID KEY_ID = ID::FromHexString(std::string(64, 'a'));

std::string Hex(const SymmetricKey::SharedPtr& key) { return ToHex(KeyBytes(*key)); }

// Lengths are passed along with the pointers, so passwords and salts may contain zero bytes, as
// the last vector requires.
SymmetricKey::SharedPtr PBKDF2(const std::string& password, const std::string& salt,
                               std::size_t length, Hash hash, std::size_t iterations) {
  return SymmetricKey::FromPBKDF2(password.data(), password.size(), salt.data(), salt.size(),
                                  length, hash, iterations, KEY_ID, "name", "description");
}

// The same derivation through OpenSSL, chosen by EVP_MD instead of the Hash enumeration. Name and
// description are blank because the callers look at key bytes or errors.
SymmetricKey::SharedPtr OpenSSLPBKDF2(const std::string& password, const std::string& salt,
                                      std::size_t length, const EVP_MD* md,
                                      std::size_t iterations) {
  return SymmetricKey::FromOpenSSLPBKDF2(password.data(), password.size(), salt.data(), salt.size(),
                                         length, md, iterations, KEY_ID, "", "");
}

TEST(PBKDF2, RFC6070Vectors) {
  const struct {
    // The strings with a zero byte inside are built with an explicit length (9 and 5); from a bare
    // literal they would end at the zero.
    std::string password;
    std::string salt;
    std::size_t iterations;
    // A SHA-1 digest has 20 bytes, so the 25-byte case needs a second block cut to 5 bytes, and
    // the 16-byte case a shortened first one.
    std::size_t length;
    const char* key;
  } cases[] = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(PBKDF2(c.password, c.salt, c.length, Hash::SHA1, c.iterations)), c.key);
    EXPECT_EQ(Hex(OpenSSLPBKDF2(c.password, c.salt, c.length, EVP_sha1(), c.iterations)), c.key);
  }
}

TEST(PBKDF2, OwnRoutinesMatchOpenSSL) {
  const struct {
    Hash hash;
    const EVP_MD* md;
  } hashes[] = {
      {Hash::SHA1, EVP_sha1()}, {Hash::SHA256, EVP_sha256()}, {Hash::SHA512, EVP_sha512()}};
  // Passwords around the block sizes (64 and 128) and key lengths around the digest sizes.
  for (const auto& h : hashes) {
    // HMAC first hashes a key longer than the digest's block. With 64-byte blocks (SHA-1, SHA-256)
    // that begins at 65, with SHA-512's 128-byte blocks at 129, so both sides of each edge are
    // tried.
    for (const std::size_t passwordLength : {1, 63, 64, 65, 127, 128, 129, 300}) {
      for (const std::size_t saltLength : {0, 1, 16, 200}) {
        // Lengths on both sides of a block change: with SHA-1, 20 bytes take one block and 21 take
        // two; with SHA-256 the step lies between 32 and 33.
        for (const std::size_t keyLength : {1, 20, 21, 32, 33, 48, 64}) {
          const std::string password = test::Pattern(passwordLength, 3);
          const std::string salt = test::Pattern(saltLength, 4);
          // Varies the count between 1 and 3 without another loop: key length 33 gives 1, length 1
          // gives 2 and length 32 gives 3.
          const std::size_t iterations = 1 + keyLength % 3;
          EXPECT_EQ(KeyBytes(*PBKDF2(password, salt, keyLength, h.hash, iterations)),
                    KeyBytes(*OpenSSLPBKDF2(password, salt, keyLength, h.md, iterations)))
              << passwordLength << " " << saltLength << " " << keyLength;
        }
      }
    }
  }
}

TEST(PBKDF2, MatchesOpenSSLKdfTool) {
  const std::string password = "correct horse battery staple";
  const std::string salt = test::Pattern(16);
  // Naming pair in the first element fixes the element type of the list; the other braces convert
  // to it.
  for (const auto& [hash, digest] :
       {std::pair{Hash::SHA1, "SHA1"}, {Hash::SHA256, "SHA256"}, {Hash::SHA512, "SHA512"}}) {
    // The password has spaces, so it goes to the command line as hex, which needs no quoting.
    // HexOutput brings the tool's output into the plain hex form that Hex returns.
    const std::string expected =
        HexOutput(Tool(std::string("openssl kdf -keylen 64 -kdfopt digest:") + digest +
                       " -kdfopt hexpass:" + ToHex(password) + " -kdfopt hexsalt:" + ToHex(salt) +
                       " -kdfopt iter:10000 PBKDF2"));
    // 64 bytes take four SHA-1 blocks, two SHA-256 blocks or one SHA-512 block.
    EXPECT_EQ(Hex(PBKDF2(password, salt, 64, hash, 10000)), expected) << digest;
  }
}

TEST(PBKDF2, NullSaltCountsAsEmpty) {
  const std::string password = "pw";
  // The salt length of 5 must be disregarded when the pointer is null; otherwise five bytes would
  // be read through it.
  const SymmetricKey::SharedPtr withNull = SymmetricKey::FromPBKDF2(
      password.data(), password.size(), nullptr, 5, 32, Hash::SHA256, 3, KEY_ID, "", "");
  EXPECT_EQ(KeyBytes(*withNull), KeyBytes(*PBKDF2(password, "", 32, Hash::SHA256, 3)));
  const SymmetricKey::SharedPtr openSSLNull = SymmetricKey::FromOpenSSLPBKDF2(
      password.data(), password.size(), nullptr, 5, 32, EVP_sha256(), 3, KEY_ID, "", "");
  EXPECT_EQ(KeyBytes(*openSSLNull), KeyBytes(*withNull));
}

TEST(PBKDF2, InvalidArguments) {
  const std::string pw = "pw";
  // The key class refuses zero iterations, while the raw routine tested further down takes 0 as 1.
  EXPECT_EQ(ThrownBy([&] { PBKDF2(pw, "s", 32, Hash::SHA256, 0); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { PBKDF2("", "s", 32, Hash::SHA256, 1); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { PBKDF2(pw, "s", 0, Hash::SHA256, 1); }).errorCode, 87);
  // One byte past the longest key accepted; 64 is used successfully above.
  EXPECT_EQ(ThrownBy([&] { PBKDF2(pw, "s", 65, Hash::SHA256, 1); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { PBKDF2(pw, "s", 32, static_cast<Hash>(3), 1); }).errorCode, 87);
  // This is 2^32, one more than a 32-bit count can hold. Cut down to 32 bits it would become 0, so
  // it must be refused before any narrowing.
  EXPECT_EQ(ThrownBy([&] { PBKDF2(pw, "s", 32, Hash::SHA1, 0x100000000ull); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { OpenSSLPBKDF2(pw, "s", 32, nullptr, 1); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { OpenSSLPBKDF2(pw, "s", 32, EVP_sha1(), 0); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { OpenSSLPBKDF2(pw, "s", 65, EVP_sha1(), 1); }).errorCode, 87);
}

TEST(PBKDF2, KeysCarryTheGivenIdentity) {
  const SymmetricKey::SharedPtr key = PBKDF2("pw", "salt", 16, Hash::SHA256, 1);
  EXPECT_EQ(key->GetID(), KEY_ID);
  EXPECT_EQ(key->GetName(), "name");
  EXPECT_EQ(key->GetDescription(), "description");
}

// The digest is fixed to SHA-256, so the extract step yields 32 bytes and expansion proceeds in
// blocks of 32.
SymmetricKey::SharedPtr HKDF(const std::string& secret, const std::string& salt,
                             const std::string& info, std::size_t length, Mode mode) {
  return SymmetricKey::FromHKDF(secret.data(), secret.size(), salt.data(), salt.size(), info.data(),
                                info.size(), length, mode, EVP_sha256(), KEY_ID, "", "");
}

TEST(HKDF, RFC5869Case1) {
  const std::string ikm(22, '\x0b');
  const std::string salt = FromHex("000102030405060708090a0b0c");
  const std::string info = FromHex("f0f1f2f3f4f5f6f7f8f9");
  EXPECT_EQ(Hex(HKDF(ikm, salt, info, 42, Mode::ExtractAndExpand)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  const std::string prk = "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5";
  // The requested length of 1 does not shorten the result: extraction returns the whole 32-byte
  // digest. The next line asks for 64 and gets the same 32 bytes.
  EXPECT_EQ(Hex(HKDF(ikm, salt, info, 1, Mode::ExtractOnly)), prk);
  EXPECT_EQ(Hex(HKDF(ikm, salt, "", 64, Mode::ExtractOnly)), prk) << "the info is ignored";
  // Expanding the extracted key must give what both steps give together. The empty salt is
  // accepted because expansion has no use for one. The 42 bytes are one full block and 10 bytes of
  // a second.
  EXPECT_EQ(Hex(HKDF(FromHex(prk), "", info, 42, Mode::ExpandOnly)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(HKDF, RFC5869CasesOutsideTheLimitsAreRefused) {
  // Case 2 asks for 82 bytes, case 3 has an empty salt and info.
  const std::string ikm2 = test::Pattern(80);
  // Salt and info are filled in, so the length of 82, above the limit of 64, is the sole reason
  // for refusal.
  EXPECT_EQ(ThrownBy([&] { HKDF(ikm2, "salt", "info", 82, Mode::ExtractAndExpand); }).errorCode,
            87);
  EXPECT_EQ(ThrownBy([&] {
              HKDF(std::string(22, '\x0b'), "", "", 42, Mode::ExtractAndExpand);
            }).errorCode,
            87);
  // With the salt present, this isolates the empty info. The next two lines show which input each
  // single step demands: extraction a salt, expansion an info.
  EXPECT_EQ(ThrownBy([&] { HKDF("s", "salt", "", 42, Mode::ExtractAndExpand); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { HKDF("s", "", "info", 1, Mode::ExtractOnly); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { HKDF("s", "salt", "", 32, Mode::ExpandOnly); }).errorCode, 87);
  // Zero is refused even in this mode, where the length does not otherwise affect the result.
  EXPECT_EQ(ThrownBy([&] { HKDF("s", "salt", "info", 0, Mode::ExtractOnly); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { HKDF("", "salt", "info", 32, Mode::ExpandOnly); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { HKDF("s", "salt", "info", 32, static_cast<Mode>(3)); }).errorCode, 87);
}

TEST(HKDF, MatchesOpenSSLKdfToolInEveryMode) {
  const std::string secret = test::Pattern(40, 2);
  const std::string salt = test::Pattern(13, 3);
  const std::string info = test::Pattern(10, 4);
  const struct {
    Mode mode;
    const char* toolMode;
    // ExtractOnly uses 32 because that is the size of a SHA-256 digest, which this mode returns
    // for every length asked.
    std::size_t length;
  } cases[] = {
      {Mode::ExtractAndExpand, "EXTRACT_AND_EXPAND", 64},
      {Mode::ExtractAndExpand, "EXTRACT_AND_EXPAND", 7},
      {Mode::ExtractOnly, "EXTRACT_ONLY", 32},
      {Mode::ExpandOnly, "EXPAND_ONLY", 40},  // two blocks: T(1) and 8 bytes of T(2)
      {Mode::ExpandOnly, "EXPAND_ONLY", 64},
  };
  for (const auto& c : cases) {
    // Salt and info are passed in every mode, also where the step does not use them, so the
    // results show that both sides ignore the same input.
    const std::string expected =
        HexOutput(Tool("openssl kdf -keylen " + std::to_string(c.length) +
                       " -kdfopt digest:SHA256 -kdfopt hexkey:" + ToHex(secret) +
                       " -kdfopt hexsalt:" + ToHex(salt) + " -kdfopt hexinfo:" + ToHex(info) +
                       " -kdfopt mode:" + c.toolMode + " HKDF"));
    EXPECT_EQ(Hex(HKDF(secret, salt, info, c.length, c.mode)), expected) << c.toolMode << c.length;
  }
}

// What python's hashlib gives for H^count (data), as hex.
std::string PythonIteratedDigest(const char* digest, const std::string& data, std::size_t count) {
  // Each round digests the raw bytes of the round before, not their hex text. The loop starts on a
  // new line because Python allows no for statement after a semicolon.
  return HexOutput(test::Python(std::string("import hashlib; d = bytes.fromhex(\"") + ToHex(data) +
                                "\")\nfor _ in range(" + std::to_string(count) + "): d = hashlib." +
                                digest + "(d).digest()\nprint(d.hex())"));
}

TEST(PBKDF1, IteratedDigestOfPasswordAndSalt) {
  const std::string password = "password";
  // Eight bytes, the shortest salt these tests see accepted; InvalidArguments shows 7 being
  // refused.
  const std::string salt = "8bytesal";
  for (const std::size_t count : {1, 2, 1000}) {
    // The 0 after the count switches the time budget off, so the count alone decides when to stop.
    const SymmetricKey::SharedPtr key =
        SymmetricKey::FromPBKDF1(password.data(), password.size(), salt.data(), salt.size(), 20,
                                 EVP_sha256(), count, 0, KEY_ID, "", "");
    // The key is the front of the final digest: 20 bytes are 40 hex digits.
    EXPECT_EQ(Hex(key), PythonIteratedDigest("sha256", password + salt, count).substr(0, 40));
  }
  // A null salt of length 0 means no salt, which is allowed although a short one is not.
  const SymmetricKey::SharedPtr noSalt = SymmetricKey::FromPBKDF1(
      password.data(), password.size(), nullptr, 0, 32, EVP_sha256(), 1, 0, KEY_ID, "", "");
  EXPECT_EQ(Hex(noSalt), PythonIteratedDigest("sha256", password, 1));
}

TEST(PBKDF1, TimeBudgetStopsAtAMultipleOf128) {
  // A budget that is used up at once: the derivation runs on to iteration 128, and no further.
  const std::string password = "password";
  // The count of 5 is long met at 128, but with a budget given the derivation stops only at
  // multiples of 128. The budget is used up by the first such point, which makes the outcome
  // predictable here.
  const SymmetricKey::SharedPtr key = SymmetricKey::FromPBKDF1(
      password.data(), password.size(), nullptr, 0, 32, EVP_sha256(), 5, 1e-12, KEY_ID, "", "");
  EXPECT_EQ(Hex(key), PythonIteratedDigest("sha256", password, 128));
  // Past the budget, the count still holds.
  const SymmetricKey::SharedPtr counted = SymmetricKey::FromPBKDF1(
      password.data(), password.size(), nullptr, 0, 32, EVP_sha256(), 300, 1e-12, KEY_ID, "", "");
  // Both conditions must hold: 300 iterations are reached between 256 and 384, so the run ends at
  // 384, which is 3 times 128.
  EXPECT_EQ(Hex(counted), PythonIteratedDigest("sha256", password, 384));
}

TEST(PBKDF1, InvalidArguments) {
  const std::string pw = "password";
  const std::string salt = "1234567";
  EXPECT_EQ(ThrownBy([&] {
              SymmetricKey::FromPBKDF1(pw.data(), pw.size(), salt.data(), 7, 16, EVP_sha256(), 1, 0,
                                       KEY_ID, "", "");
            }).errorCode,
            87);
  // PBKDF1 takes its key from a single digest, so SHA-256 can supply no more than 32 bytes.
  EXPECT_EQ(ThrownBy([&] {
              SymmetricKey::FromPBKDF1(pw.data(), pw.size(), nullptr, 0, 33, EVP_sha256(), 1, 0,
                                       KEY_ID, "", "");
            }).errorCode,
            87);
  EXPECT_EQ(ThrownBy([&] {
              SymmetricKey::FromPBKDF1(pw.data(), pw.size(), nullptr, 0, 16, EVP_sha256(), 0, 0,
                                       KEY_ID, "", "");
            }).errorCode,
            87);
}

TEST(FromSecretAndSalt, BlocksChainThroughTheDigest) {
  const std::string secret = "shared secret";
  const std::string salt = "pepper";
  // 48 bytes need two SHA-256 blocks: all 32 bytes of the first and 16 of the second.
  const SymmetricKey::SharedPtr key = SymmetricKey::FromSecretAndSalt(
      secret.data(), secret.size(), salt.data(), salt.size(), 48, EVP_sha256(), 1, KEY_ID, "", "");
  const std::string d1 = PythonIteratedDigest("sha256", secret + salt, 1);
  // The second block digests the first block followed by secret and salt again. FromHex matters,
  // since the chain runs over raw bytes.
  const std::string d2 = PythonIteratedDigest("sha256", FromHex(d1) + secret + salt, 1);
  // 32 hex digits are the 16 bytes still missing.
  EXPECT_EQ(Hex(key), d1 + d2.substr(0, 32));

  // With count 3 each block is digested twice more; without a salt only the secret is used.
  const SymmetricKey::SharedPtr counted = SymmetricKey::FromSecretAndSalt(
      secret.data(), secret.size(), nullptr, 0, 64, EVP_sha512(), 3, KEY_ID, "", "");
  // One SHA-512 digest fills all 64 bytes, so no second block is chained in and the result is
  // simply three nested digests of the secret.
  EXPECT_EQ(Hex(counted), PythonIteratedDigest("sha512", secret, 3));

  // Chaining could go on past 64 bytes, but the common limit on key length applies here too.
  EXPECT_EQ(ThrownBy([&] {
              SymmetricKey::FromSecretAndSalt(secret.data(), secret.size(), nullptr, 0, 65,
                                              EVP_sha256(), 1, KEY_ID, "", "");
            }).errorCode,
            87);
  EXPECT_EQ(ThrownBy([&] {
              SymmetricKey::FromSecretAndSalt(secret.data(), secret.size(), nullptr, 0, 16,
                                              EVP_sha256(), 0, KEY_ID, "", "");
            }).errorCode,
            87);
  // A null secret with a nonzero length is an error, unlike the null salt, which stands for no
  // salt.
  EXPECT_EQ(ThrownBy([&] {
              SymmetricKey::FromSecretAndSalt(nullptr, 4, nullptr, 0, 16, EVP_sha256(), 1, KEY_ID,
                                              "", "");
            }).errorCode,
            87);
}

TEST(FromRandom, FreshKeysOfTheAskedLength) {
  const SymmetricKey::SharedPtr a =
      SymmetricKey::FromRandom(16, nullptr, 0, 32, EVP_sha256(), 1, KEY_ID, "a", "");
  const SymmetricKey::SharedPtr b =
      SymmetricKey::FromRandom(16, nullptr, 0, 32, EVP_sha256(), 1, KEY_ID, "b", "");
  EXPECT_EQ(a->GetKeyLength(), 32u);
  // Apart from the names, both calls get the same arguments, so the difference has to come from
  // the random input.
  EXPECT_NE(KeyBytes(*a), KeyBytes(*b));
  EXPECT_EQ(ThrownBy([] {
              SymmetricKey::FromRandom(16, nullptr, 0, 0, EVP_sha256(), 1, KEY_ID, "", "");
            }).errorCode,
            87);
}

// Calls the routine directly, where 0 is not refused as it is by FromPBKDF2 but must give the same
// bytes as 1.
TEST(PBKDF2Routines, ZeroIterationsCountAsOne) {
  util::ui8 zero[20];
  util::ui8 one[20];
  PBKDF2_HMAC_SHA1("pw", 2, "salt", 4, 0, zero, sizeof zero);
  PBKDF2_HMAC_SHA1("pw", 2, "salt", 4, 1, one, sizeof one);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(zero), 20),
            std::string(reinterpret_cast<char*>(one), 20));
}

// The derivations' loop, run with an 8-bit count that can reach its type's largest value in a
// moment: the 32-bit iteration count of the PBKDF2 routines (2^32 - 1 included) and the count of
// FromSecretAndSalt go through the same code. The routines' results at small counts are checked
// against OpenSSL above.
TEST(PBKDF2Routines, EveryIterationCountUpToItsTypesLargestEnds) {
  // Thrown to get out of a loop that would otherwise run forever and hang the test.
  struct NoEnd {};
  // The edges of an 8-bit count. At 255 a loop of the form i <= count would not end, because i
  // wraps from 255 to 0 and stays within the bound.
  for (const unsigned count : {0u, 1u, 2u, 3u, 254u, 255u}) {
    unsigned steps = 0;
    // The cast selects the 8-bit type for the loop; passing the unsigned value itself would make
    // it count in a wider type and miss the wrap.
    EXPECT_NO_THROW(ForEachLaterIteration(static_cast<util::ui8>(count), [&steps] {
      // No valid run takes more than 254 steps, so reaching 256 proves that the counter has
      // wrapped.
      if (++steps > 255) throw NoEnd();
    })) << count;
    // The loop covers the iterations after the first: 255 gives 254 steps, 2 gives one, and 0 and
    // 1 give none. Testing for count > 1 keeps 0 - 1 from wrapping in the expected value.
    EXPECT_EQ(steps, count > 1 ? count - 1 : 0) << count;
  }
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
