#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <functional>
#include <string>

#include "CryptoTestUtil.h"
#include "ostrel/crypto/OpenSSLParsers.h"

namespace ostrel {
namespace crypto {
namespace {

using test::ReadData;
using test::ThrownBy;
using test::ThrownMessage;

using Parser = std::function<void(const std::string& bytes, const std::string& format)>;

// Every parser, as a call that keeps nothing.
const struct {
  const char* name;
  Parser parse;
} PARSERS[] = {
    {"certificate",
     [](const std::string& b, const std::string& f) {
       ParseCertificate(b.data(), b.size(), f, nullptr, nullptr);
     }},
    {"DH params",
     [](const std::string& b, const std::string& f) {
       ParseDHParams(b.data(), b.size(), f, nullptr, nullptr);
     }},
    {"DSA params",
     [](const std::string& b, const std::string& f) {
       ParseDSAParams(b.data(), b.size(), f, nullptr, nullptr);
     }},
    {"PUBKEY", [](const std::string& b,
                  const std::string& f) { ParsePUBKEY(b.data(), b.size(), f, nullptr, nullptr); }},
    {"private key",
     [](const std::string& b, const std::string& f) {
       ParsePrivateKey(b.data(), b.size(), f, nullptr, nullptr);
     }},
    {"public key",
     [](const std::string& b, const std::string& f) {
       ParsePublicKey(b.data(), b.size(), f, nullptr, nullptr);
     }},
};

int PasswordCallback(char* buffer, int size, int, void* userData) {
  const char* password = static_cast<const char*>(userData);
  const int length = static_cast<int>(std::strlen(password));
  if (length > size) return -1;
  std::memcpy(buffer, password, static_cast<std::size_t>(length));
  return length;
}

TEST(OpenSSLParsers, ReadTheirObjectsInBothEncodings) {
  const struct {
    const char* file;
    const char* format;
    std::function<EVP_PKEYPtr(const std::string&, const char*)> parse;
    int keyType;
  } cases[] = {
      {"rsa_key.pem", "PEM",
       [](const std::string& b, const char* f) {
         return ParsePrivateKey(b.data(), b.size(), f, nullptr, nullptr);
       },
       EVP_PKEY_RSA},
      {"rsa_key.der", "DER",
       [](const std::string& b, const char* f) {
         return ParsePrivateKey(b.data(), b.size(), f, nullptr, nullptr);
       },
       EVP_PKEY_RSA},
      {"ec_key.pem", "PEM",
       [](const std::string& b, const char* f) {
         return ParsePrivateKey(b.data(), b.size(), f, nullptr, nullptr);
       },
       EVP_PKEY_EC},
      {"rsa_pubkey.pem", "PEM",
       [](const std::string& b, const char* f) {
         return ParsePUBKEY(b.data(), b.size(), f, nullptr, nullptr);
       },
       EVP_PKEY_RSA},
      {"rsa_pubkey.der", "DER",
       [](const std::string& b, const char* f) {
         return ParsePUBKEY(b.data(), b.size(), f, nullptr, nullptr);
       },
       EVP_PKEY_RSA},
      {"rsa_public_pkcs1.pem", "PEM",
       [](const std::string& b, const char* f) {
         return ParsePublicKey(b.data(), b.size(), f, nullptr, nullptr);
       },
       EVP_PKEY_RSA},
      {"rsa_public_pkcs1.der", "DER",
       [](const std::string& b, const char* f) {
         return ParsePublicKey(b.data(), b.size(), f, nullptr, nullptr);
       },
       EVP_PKEY_RSA},
      {"ec_pubkey.der", "DER",
       [](const std::string& b, const char* f) {
         return ParsePublicKey(b.data(), b.size(), f, nullptr, nullptr);
       },
       EVP_PKEY_EC},
      {"dh_params.pem", "PEM",
       [](const std::string& b, const char* f) {
         return ParseDHParams(b.data(), b.size(), f, nullptr, nullptr);
       },
       EVP_PKEY_DH},
      {"dh_params.der", "DER",
       [](const std::string& b, const char* f) {
         return ParseDHParams(b.data(), b.size(), f, nullptr, nullptr);
       },
       EVP_PKEY_DH},
      {"dsa_params.pem", "PEM",
       [](const std::string& b, const char* f) {
         return ParseDSAParams(b.data(), b.size(), f, nullptr, nullptr);
       },
       EVP_PKEY_DSA},
      {"dsa_params.der", "DER",
       [](const std::string& b, const char* f) {
         return ParseDSAParams(b.data(), b.size(), f, nullptr, nullptr);
       },
       EVP_PKEY_DSA},
  };
  for (const auto& c : cases) {
    const EVP_PKEYPtr key = c.parse(ReadData(c.file), c.format);
    ASSERT_TRUE(key) << c.file;
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), c.keyType) << c.file;
  }
  EXPECT_EQ(ERR_peek_error(), 0u) << "no stale errors from the forms tried first";
}

TEST(OpenSSLParsers, PublicKeyFormsMatchTheirPrivateKey) {
  const std::string privateDER = ReadData("rsa_key.der");
  const EVP_PKEYPtr privateKey =
      ParsePrivateKey(privateDER.data(), privateDER.size(), "DER", nullptr, nullptr);
  for (const char* file : {"rsa_public_pkcs1.der", "rsa_public_pkcs1.pem", "rsa_pubkey.der"}) {
    const std::string bytes = ReadData(file);
    const std::string format =
        std::string(file).substr(std::strlen(file) - 3) == "pem" ? "PEM" : "DER";
    const EVP_PKEYPtr publicKey =
        std::strstr(file, "pubkey") != nullptr
            ? ParsePUBKEY(bytes.data(), bytes.size(), format, nullptr, nullptr)
            : ParsePublicKey(bytes.data(), bytes.size(), format, nullptr, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(privateKey.get(), publicKey.get()), 1) << file;
  }
}

TEST(OpenSSLParsers, Certificates) {
  for (const auto& [file, format] : {std::pair{"cert_good.pem", "PEM"}, {"cert_good.der", "DER"}}) {
    const std::string bytes = ReadData(file);
    const X509Ptr certificate =
        ParseCertificate(bytes.data(), bytes.size(), format, nullptr, nullptr);
    ASSERT_TRUE(certificate);
    char name[256];
    X509_NAME_oneline(X509_get_subject_name(certificate.get()), name, sizeof name);
    EXPECT_STREQ(name, "/CN=good.example.test");
  }
  // A PEM text read as DER is an OpenSSL error, not a crash or an invalid argument.
  const std::string pem = ReadData("cert_good.pem");
  const util::Exception error =
      ThrownBy([&] { ParseCertificate(pem.data(), pem.size(), "DER", nullptr, nullptr); });
  EXPECT_NE(error.errorCode, 87);
  EXPECT_EQ(error.message.front(), '[');
}

TEST(OpenSSLParsers, EncryptedPrivateKeyThroughTheCallback) {
  const std::string bytes = ReadData("rsa_key_encrypted.pem");
  char password[] = "fixture-password";
  EXPECT_TRUE(ParsePrivateKey(bytes.data(), bytes.size(), "PEM", PasswordCallback, password));
  char wrong[] = "wrong";
  EXPECT_NE(ThrownBy([&] {
              ParsePrivateKey(bytes.data(), bytes.size(), "PEM", PasswordCallback, wrong);
            }).errorCode,
            87);
}

TEST(OpenSSLParsers, FormatsAndInputsOutsideTheContractAreInvalid) {
  const std::string pem = ReadData("cert_good.pem");
  for (const auto& parser : PARSERS) {
    for (const char* format : {"der", "pem", "PEM ", " DER", "", "ASN1"}) {
      EXPECT_EQ(ThrownBy([&] { parser.parse(pem, format); }).errorCode, 87)
          << parser.name << " '" << format << "'";
    }
    EXPECT_EQ(ThrownBy([&] { parser.parse(std::string(), "PEM"); }).errorCode, 87) << parser.name;
  }
}

TEST(OpenSSLParsers, GarbageIsAnErrorForEveryParser) {
  const std::string garbage = test::Pattern(300);
  for (const auto& parser : PARSERS) {
    for (const char* format : {"DER", "PEM"}) {
      const util::Exception error = ThrownBy([&] { parser.parse(garbage, format); });
      EXPECT_NE(error.errorCode, 87) << parser.name << " " << format;
    }
  }
  EXPECT_EQ(ThrownMessage(
                [&] { ParsePublicKey(garbage.data(), garbage.size(), "DER", nullptr, nullptr); }),
            "Unable to determine public key type. (Tried: RSA, DSA, EC)");
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(OpenSSLParsers, PublicKeyRefusesNonECSubjectPublicKeyInfo) {
  // An RSA key in SubjectPublicKeyInfo form is neither PKCS#1 nor an EC key.
  const std::string bytes = ReadData("rsa_pubkey.der");
  EXPECT_EQ(
      ThrownMessage([&] { ParsePublicKey(bytes.data(), bytes.size(), "DER", nullptr, nullptr); }),
      "Unable to determine public key type. (Tried: RSA, DSA, EC)");
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
