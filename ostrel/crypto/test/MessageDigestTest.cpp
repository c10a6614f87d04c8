#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "CryptoTestUtil.h"
#include "ostrel/crypto/MessageDigest.h"

namespace ostrel {
namespace crypto {
namespace {

using namespace test;

const struct {
  const char* name;
  const char* tool;  // the openssl dgst option
  std::size_t length;
} DIGESTS[] = {
    {"SHA2-512", "-sha512", 64}, {"SHA2-384", "-sha384", 48}, {"SHA2-256", "-sha256", 32}};

TEST(MessageDigest, MatchesOpenSSLDgstOverBuffersAndFiles) {
  for (const std::size_t size : {1, 55, 56, 64, 4095, 4096, 4097, 131071, 131073}) {
    const std::string bytes = test::Pattern(size, static_cast<unsigned>(size));
    util::test::TempFile file(bytes);
    for (const auto& d : DIGESTS) {
      const std::string expected =
          HexOutput(Tool(std::string("openssl dgst -r ") + d.tool + " " + file.Path()));
      MessageDigest::SharedPtr digest = MessageDigest::GetByName(d.name);
      const util::Buffer fromBuffer = digest->HashBuffer(bytes.data(), bytes.size());
      EXPECT_EQ(fromBuffer.GetUnreadCount(), d.length);
      EXPECT_EQ(ToHex(Unread(fromBuffer)), expected) << d.name << " " << size;
      EXPECT_EQ(ToHex(Unread(digest->HashFile(file.Path()))), expected) << d.name << " " << size;
    }
  }
}

TEST(MessageDigest, EmptyInput) {
  const MessageDigest::SharedPtr digest = MessageDigest::GetByName("SHA2-256");
  util::ui8 out[32];
  EXPECT_EQ(digest->Final(out), 32u);
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(ToHex(std::string(reinterpret_cast<char*>(out), 32)), empty);
  util::test::TempFile file("");
  EXPECT_EQ(ToHex(Unread(digest->HashFile(file.Path()))), empty);
  // Although the empty input has a digest, HashBuffer asks for bytes.
  EXPECT_EQ(ThrownBy([&] { digest->HashBuffer(out, 0); }).errorCode, 87);
}

TEST(MessageDigest, IncrementalUseAndRestart) {
  const std::string bytes = test::Pattern(1000);
  MessageDigest digest(EVP_sha384());
  const std::string whole = Unread(digest.HashBuffer(bytes.data(), bytes.size()));
  for (int round = 0; round < 2; ++round) {
    digest.Init();
    digest.Update(bytes.data(), 1);
    digest.Update(bytes.data() + 1, 500);
    digest.Update(bytes.data() + 501, 499);
    util::ui8 out[48];
    ASSERT_EQ(digest.Final(out), 48u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 48), whole) << round;
  }
}

TEST(MessageDigest, NamesAndErrors) {
  for (const auto& d : DIGESTS) EXPECT_EQ(MessageDigest::GetByName(d.name)->GetName(), d.name);
  EXPECT_EQ(MessageDigest(EVP_sha1()).GetName(), "");
  EXPECT_EQ(MessageDigest(EVP_sha256()).GetName(), "SHA2-256");
  for (const char* name : {"sha2-256", "SHA256", "SHA-256", "SHA2-256 ", ""}) {
    EXPECT_EQ(ThrownMessage([&] { MessageDigest::GetByName(name); }),
              std::string("Unknown MessageDigest name: ") + name);
  }
  EXPECT_EQ(ThrownBy([] { MessageDigest digest(nullptr); }).errorCode, 87);
  MessageDigest digest(EVP_sha256());
  EXPECT_EQ(ThrownBy([&] { digest.Update(nullptr, 1); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { digest.Update("x", 0); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { digest.Final(nullptr); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { digest.HashBuffer(nullptr, 1); }).errorCode, 87);
  EXPECT_NE(ThrownBy([&] { digest.HashFile("/nonexistent/file"); }).errorCode, 0);
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
