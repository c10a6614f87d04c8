#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "CryptoTestUtil.h"
#include "ostrel/crypto/OTP.h"

namespace ostrel {
namespace crypto {
namespace {

using namespace test;

const std::string RFC4226_KEY = "12345678901234567890";

TEST(OTP, RFC4226Values) {
  const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                            "254676", "287922", "162583", "399871", "520489"};
  for (util::ui64 counter = 0; counter < 10; ++counter) {
    EXPECT_EQ(OTP(RFC4226_KEY.data(), RFC4226_KEY.size(), counter, 6, EVP_sha1()),
              expected[counter])
        << counter;
  }
}

TEST(OTP, MatchesOathtool) {
  const std::string key = test::Pattern(32, 5);
  for (const std::size_t digits : {6, 7, 8}) {
    for (const util::ui64 counter : {0ull, 1ull, 255ull, 256ull, 4294967296ull, 123456789012ull}) {
      const std::string expected = Tool("oathtool --hotp -d " + std::to_string(digits) + " -c " +
                                        std::to_string(counter) + " " + ToHex(key));
      EXPECT_EQ(OTP(key.data(), key.size(), counter, digits, EVP_sha1()) + "\n", expected)
          << digits << " digits, counter " << counter;
    }
  }
}

TEST(OTP, BufferFormIsTheCounterFormOverItsBytes) {
  const std::string counter("\x00\x00\x00\x00\x00\x00\x00\x03", 8);
  EXPECT_EQ(
      OTP(RFC4226_KEY.data(), RFC4226_KEY.size(), counter.data(), counter.size(), 6, EVP_sha1()),
      "969429");
  EXPECT_EQ(
      OTP(RFC4226_KEY.data(), RFC4226_KEY.size(), 3, 6, EVP_sha256()),
      OTP(RFC4226_KEY.data(), RFC4226_KEY.size(), counter.data(), counter.size(), 6, EVP_sha256()));
}

TEST(OTP, LengthsAndLeadingZeros) {
  // Counter 9 gives 520489; with 8 digits RFC 4226's full value 645520489 becomes 45520489.
  EXPECT_EQ(OTP(RFC4226_KEY.data(), RFC4226_KEY.size(), 9, 8, EVP_sha1()), "45520489");
  EXPECT_EQ(OTP(RFC4226_KEY.data(), RFC4226_KEY.size(), 9, 0, EVP_sha1()), "0");
  EXPECT_EQ(OTP(RFC4226_KEY.data(), RFC4226_KEY.size(), 9, 1, EVP_sha1()), "9");
  // Find a counter whose 6-digit value has fewer digits: it keeps its zeros.
  for (util::ui64 counter = 0; counter < 2000; ++counter) {
    const std::string password =
        OTP(RFC4226_KEY.data(), RFC4226_KEY.size(), counter, 6, EVP_sha1());
    ASSERT_EQ(password.size(), 6u);
    if (password[0] == '0') {
      EXPECT_EQ(password + "\n", Tool("oathtool --hotp -d 6 -c " + std::to_string(counter) + " " +
                                      ToHex(RFC4226_KEY)));
      return;
    }
  }
  ADD_FAILURE() << "no password with a leading zero";
}

TEST(OTP, InvalidArguments) {
  const std::string key = RFC4226_KEY;
  const std::string data = "12345678";
  const struct {
    const char* what;
    const void* key;
    std::size_t keyLength;
    const void* data;
    std::size_t dataLength;
    std::size_t digits;
    const EVP_MD* md;
  } cases[] = {
      {"null key", nullptr, 20, data.data(), 8, 6, EVP_sha1()},
      {"empty key", key.data(), 0, data.data(), 8, 6, EVP_sha1()},
      {"null data", key.data(), 20, nullptr, 8, 6, EVP_sha1()},
      {"empty data", key.data(), 20, data.data(), 0, 6, EVP_sha1()},
      {"9 digits", key.data(), 20, data.data(), 8, 9, EVP_sha1()},
      {"null digest", key.data(), 20, data.data(), 8, 6, nullptr},
      // 16 bytes: the truncation would read past the digest.
      {"MD5", key.data(), 20, data.data(), 8, 6, EVP_md5()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        ThrownBy([&] { OTP(c.key, c.keyLength, c.data, c.dataLength, c.digits, c.md); }).errorCode,
        87)
        << c.what;
  }
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
