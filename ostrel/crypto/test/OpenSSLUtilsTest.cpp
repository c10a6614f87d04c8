/*
 * Checks the small helpers around OpenSSL: the exception built from its error queue, the mapping
 * between key type numbers and names, the sizes and modes of ciphers and digests, the byte
 * comparison and the making of big numbers. The error queue belongs to the thread and carries over
 * between calls, so the tests that depend on its content clear it first. Null arguments to the
 * exception builder, the cipher and digest queries and the comparison must give code 87.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>

#include "CryptoTestUtil.h"
#include "ostrel/crypto/OpenSSLException.h"
#include "ostrel/crypto/OpenSSLUtils.h"

namespace ostrel {
namespace crypto {
namespace {

using namespace test;

TEST(OpenSSLException, EmptyQueueGivesCodeZero) {
  // Entries left by an earlier test would otherwise supply the code and further locations.
  ERR_clear_error();
  const util::Exception exception =
      CreateOpenSSLException("file.cpp", "ns::Function", 12, "build", " context");
  EXPECT_EQ(exception.errorCode, 0);
  EXPECT_EQ(exception.message.rfind("[0x0:0 - ", 0), 0u) << exception.message;
  // "] context" has 9 characters. The context text is added directly after the bracket, so its
  // leading space comes from the caller.
  EXPECT_EQ(exception.message.substr(exception.message.size() - 9), "] context");
  // With no queued errors the caller's own place is the single location.
  ASSERT_EQ(exception.location.size(), 1u);
  EXPECT_EQ(exception.location[0].function, "ns::Function");
  EXPECT_EQ(exception.location[0].line, 12u);
}

TEST(OpenSSLException, OldestErrorIsTheCodeAndEachFurtherOneALocation) {
  ERR_clear_error();
  // The queue is first in, first out, so EVP_R_BAD_DECRYPT is the oldest entry and must become the
  // code.
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  ERR_raise(ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH);
  ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_CIPHER);
  const unsigned long first = ERR_PACK(ERR_LIB_EVP, 0, EVP_R_BAD_DECRYPT);
  char text[256];
  ERR_error_string_n(first, text, sizeof text);

  const util::Exception exception = CreateOpenSSLException("f", "fn", 1, "b", "");
  // errorCode is signed. Going through ui32 first keeps a value with its top bit set from being
  // sign-extended when unsigned long has 64 bits.
  EXPECT_EQ(static_cast<unsigned long>(static_cast<util::ui32>(exception.errorCode)), first);
  EXPECT_EQ(exception.message, util::FormatString("[0x%x:%d - %s]", static_cast<unsigned>(first),
                                                  static_cast<int>(first), text));
  // Three errors give three locations: index 0 is the caller's place, and 1 and 2 belong to the
  // second and third error. The first error has no location of its own because it supplies the
  // code.
  ASSERT_EQ(exception.location.size(), 3u);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_FALSE(exception.location[i].file.empty());
    EXPECT_TRUE(exception.location[i].function.empty());
    EXPECT_TRUE(exception.location[i].buildTime.empty());
  }
  EXPECT_EQ(ERR_peek_error(), 0u) << "the queue is drained";
}

TEST(OpenSSLException, NullArgumentsAreInvalid) {
  for (int which = 0; which < 4; ++which) {
    const char* args[4] = {"f", "fn", "b", "m"};
    // One argument at a time is null, so each of the four checks is proved separately.
    args[which] = nullptr;
    EXPECT_EQ(
        ThrownBy([&] { CreateOpenSSLException(args[0], args[1], 1, args[2], args[3]); }).errorCode,
        87)
        << which;
  }
}

TEST(KeyTypes, NamesAndIdsBothWays) {
  // The ids are written as numbers, which pins the values themselves; EVP_PKEY_RSA is 6, for
  // example.
  const struct {
    int id;
    const char* name;
  } cases[] = {{6, KeyType::RSA},  {116, KeyType::DSA},  {28, KeyType::DH},
               {408, KeyType::EC}, {855, KeyType::HMAC}, {894, KeyType::CMAC}};
  for (const auto& c : cases) {
    // Both sides are char pointers, so this compares addresses: the function must return the
    // constant itself and not an equal text.
    EXPECT_EQ(KeyTypeToString(c.id), c.name) << "the shared constant itself";
    EXPECT_EQ(StringToKeyType(c.name), c.id);
  }
  EXPECT_STREQ(KeyTypeToString(0), "unknown");
  // Ed25519 is a type OpenSSL knows, but this mapping does not cover it. In the other direction 0
  // stands for an unknown name.
  EXPECT_STREQ(KeyTypeToString(EVP_PKEY_ED25519), "unknown");
  EXPECT_EQ(StringToKeyType("rsa"), 0);
  EXPECT_EQ(StringToKeyType("RSA "), 0);
  EXPECT_EQ(StringToKeyType(""), 0);
}

TEST(CipherFacts, TableCiphers) {
  // Lengths are in bytes, so a 256-bit key counts 32. GCM takes a 12-byte IV and CBC one block of
  // 16. Modes 6 and 2 are OpenSSL's numbers for GCM and CBC.
  const struct {
    const EVP_CIPHER* cipher;
    std::size_t keyLength;
    std::size_t ivLength;
    unsigned long mode;
    bool aead;
  } cases[] = {
      {EVP_aes_256_gcm(), 32, 12, 6, true},  {EVP_aes_192_gcm(), 24, 12, 6, true},
      {EVP_aes_128_gcm(), 16, 12, 6, true},  {EVP_aes_256_cbc(), 32, 16, 2, false},
      {EVP_aes_192_cbc(), 24, 16, 2, false}, {EVP_aes_128_cbc(), 16, 16, 2, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetCipherKeyLength(c.cipher), c.keyLength);
    EXPECT_EQ(GetCipherIVLength(c.cipher), c.ivLength);
    EXPECT_EQ(GetCipherMode(c.cipher), c.mode);
    EXPECT_EQ(IsCipherAEAD(c.cipher), c.aead);
  }
  EXPECT_EQ(GetMDLength(EVP_sha512()), 64u);
  EXPECT_EQ(GetMDLength(EVP_sha1()), 20u);
}

TEST(CipherFacts, NullObjectsAreInvalid) {
  EXPECT_EQ(ThrownBy([] { GetCipherKeyLength(nullptr); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([] { GetCipherIVLength(nullptr); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([] { GetCipherMode(nullptr); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([] { IsCipherAEAD(nullptr); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([] { GetMDLength(nullptr); }).errorCode, 87);
}

TEST(TimeInsensitiveCompare, ComparesEveryByte) {
  const std::string a = "0123456789abcdef";
  // A difference in the first or in the last byte must count, but not one past the length: with
  // length 15 the X at index 15 is not compared. The one-character rows must not be read beyond
  // their first byte.
  const struct {
    std::string b;
    std::size_t length;
    bool equal;
  } cases[] = {
      {"0123456789abcdef", 16, true},
      {"0123456789abcdeX", 16, false},
      {"X123456789abcdef", 16, false},
      {"0123456789abcdeX", 15, true},
      {"0", 1, true},
      {"1", 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeInsensitiveCompare(a.data(), c.b.data(), c.length), c.equal) << c.b;
  }
  EXPECT_EQ(ThrownBy([&] { TimeInsensitiveCompare(nullptr, a.data(), 1); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { TimeInsensitiveCompare(a.data(), nullptr, 1); }).errorCode, 87);
  // A length of zero is an invalid argument and not an equal result, so a caller with nothing to
  // compare cannot take it for a match.
  EXPECT_EQ(ThrownBy([&] { TimeInsensitiveCompare(a.data(), a.data(), 0); }).errorCode, 87);
}

TEST(BIGNUMFromUi32, HoldsTheValue) {
  // Zero must still give a number object and not null, and 0xFFFFFFFF is the largest input, which
  // would show a conversion through a signed type.
  for (const util::ui32 value : {0u, 1u, 65537u, 0xFFFFFFFFu}) {
    const BIGNUMPtr number = BIGNUMFromUi32(value);
    ASSERT_TRUE(number);
    EXPECT_EQ(BN_get_word(number.get()), value);
  }
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
