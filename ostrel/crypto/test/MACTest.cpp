#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "CryptoTestUtil.h"
#include "ostrel/crypto/CMAC.h"
#include "ostrel/crypto/HMAC.h"
#include "ostrel/crypto/MAC.h"
#include "ostrel/crypto/MessageDigest.h"

namespace ostrel {
namespace crypto {
namespace {

using namespace test;

std::string Sign(MAC& mac, const std::string& data) {
  return Unread(mac.SignBuffer(data.data(), data.size()));
}

TEST(HMAC, RFC4231SHA256) {
  const struct {
    std::string key;
    std::string data;
    const char* mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    // Keys hold at most 64 bytes: the 131-byte key goes in as its digest, which HMAC uses for
    // a key longer than its block anyway.
    std::string key = c.key;
    if (key.size() > SymmetricKey::MAX_KEY_LENGTH) {
      key = Unread(MessageDigest(EVP_sha256()).HashBuffer(key.data(), key.size()));
    }
    HMAC hmac(KeyOf(key), EVP_sha256());
    EXPECT_EQ(ToHex(Sign(hmac, c.data)), c.mac) << c.data;
  }
}

TEST(CMAC, RFC4493AES128) {
  const std::string key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
  const std::string message = FromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const struct {
    std::size_t length;
    const char* mac;
  } cases[] = {
      {16, "070a16b46b4d4144f79bdd9dd04a287c"},
      {40, "dfa66747de9ae63030ca32611497c827"},
      {64, "51f0bebf7e3b9d92fc49741779363cfe"},
  };
  CMAC cmac(KeyOf(key), EVP_aes_128_cbc());
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(Sign(cmac, message.substr(0, c.length))), c.mac) << c.length;
  }
}

TEST(MAC, MatchesOpenSSLMac) {
  util::test::TempFile data(test::Pattern(3000));
  const std::string dataBytes = test::Pattern(3000);
  const std::string key = test::Pattern(32, 9);
  const struct {
    const char* what;
    MAC::SharedPtr mac;
    std::string command;
  } cases[] = {
      {"HMAC-SHA512", MAC::SharedPtr(new HMAC(KeyOf(key.substr(0, 7)), EVP_sha512())),
       "openssl mac -digest SHA512 -macopt hexkey:" + ToHex(key.substr(0, 7)) + " -in " +
           data.Path() + " HMAC"},
      {"HMAC-SHA384", MAC::SharedPtr(new HMAC(KeyOf(key), EVP_sha384())),
       "openssl mac -digest SHA384 -macopt hexkey:" + ToHex(key) + " -in " + data.Path() + " HMAC"},
      {"CMAC-AES-256", MAC::SharedPtr(new CMAC(KeyOf(key), EVP_aes_256_cbc())),
       "openssl mac -cipher AES-256-CBC -macopt hexkey:" + ToHex(key) + " -in " + data.Path() +
           " CMAC"},
      {"CMAC-AES-192", MAC::SharedPtr(new CMAC(KeyOf(key.substr(0, 24)), EVP_aes_192_cbc())),
       "openssl mac -cipher AES-192-CBC -macopt hexkey:" + ToHex(key.substr(0, 24)) + " -in " +
           data.Path() + " CMAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(Sign(*c.mac, dataBytes)), HexOutput(Tool(c.command))) << c.what;
  }
}

TEST(MAC, LengthsAndRepeatedSigning) {
  const std::string key = test::Pattern(32);
  HMAC hmac512(KeyOf(key), EVP_sha512());
  CMAC cmac256(KeyOf(key), EVP_aes_256_cbc());
  EXPECT_EQ(hmac512.GetMACLength(), 64u);
  EXPECT_EQ(cmac256.GetMACLength(), 16u);
  for (MAC* mac : {static_cast<MAC*>(&hmac512), static_cast<MAC*>(&cmac256)}) {
    const std::string first = Sign(*mac, "message");
    EXPECT_EQ(first.size(), mac->GetMACLength());
    EXPECT_EQ(Sign(*mac, "message"), first) << "each signing starts over";
    mac->Init();
    mac->Update("mess", 4);
    mac->Update("age", 3);
    util::ui8 out[MAC::MAX_MAC_LENGTH];
    ASSERT_EQ(mac->Final(out), first.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), first.size()), first);
  }
}

TEST(MAC, VerifyRefusesEveryAlteration) {
  HMAC hmac(KeyOf("key"), EVP_sha256());
  const std::string data = "authenticated bytes";
  const std::string good = Sign(hmac, data);
  EXPECT_TRUE(hmac.VerifyBufferSignature(data.data(), data.size(), good.data(), good.size()));
  EXPECT_FALSE(hmac.VerifyBufferSignature(data.data(), data.size(), good.data(), good.size() - 1));
  const std::string longer = good + "x";
  EXPECT_FALSE(hmac.VerifyBufferSignature(data.data(), data.size(), longer.data(), longer.size()));
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string changed = good;
    changed[i] ^= 0x01;
    EXPECT_FALSE(
        hmac.VerifyBufferSignature(data.data(), data.size(), changed.data(), changed.size()))
        << i;
  }
  std::string otherData = data;
  otherData.back() ^= 0x80;
  EXPECT_FALSE(
      hmac.VerifyBufferSignature(otherData.data(), otherData.size(), good.data(), good.size()));
}

TEST(MAC, InvalidArguments) {
  const SymmetricKey::SharedPtr key = KeyOf(test::Pattern(16));
  EXPECT_EQ(ThrownBy([&] { HMAC(nullptr, EVP_sha256()); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { HMAC(key, nullptr); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { CMAC(nullptr, EVP_aes_128_cbc()); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { CMAC(key, nullptr); }).errorCode, 87);
  // A key of another length than the cipher's is refused by OpenSSL.
  EXPECT_NE(ThrownBy([&] { CMAC(key, EVP_aes_256_cbc()); }).errorCode, 87);
  HMAC hmac(key, EVP_sha256());
  util::ui8 out[64];
  EXPECT_EQ(ThrownBy([&] { hmac.SignBuffer(nullptr, 1, out); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { hmac.SignBuffer("x", 0, out); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { hmac.SignBuffer("x", 1, nullptr); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { hmac.SignBuffer("x", 0); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { hmac.VerifyBufferSignature("x", 1, nullptr, 1); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { hmac.VerifyBufferSignature("x", 1, out, 0); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { hmac.VerifyBufferSignature(nullptr, 1, out, 1); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { hmac.Update(nullptr, 1); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { hmac.Final(nullptr); }).errorCode, 87);
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
