/*
 * Checks the parsers that turn PEM or DER bytes into OpenSSL certificates, keys and parameters.
 * They share one argument list, so tables of function pointers let one loop drive many of them:
 * KeyParser where the resulting key is examined, PARSERS where just the exception counts. Failures
 * come in two kinds that must stay apart: code 87 for a format name or size outside the contract,
 * and other codes for bytes that cannot be read as the object. OpenSSL's error queue is state
 * shared by all calls on a thread, so some tests also check that the parsers leave it empty.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

#include "CryptoTestUtil.h"
#include "ostrel/crypto/OpenSSLParsers.h"

namespace ostrel {
namespace crypto {
namespace {

using namespace test;

using KeyParser = EVP_PKEYPtr (*)(const void*, std::size_t, const std::string&,
                                  crypto::PasswordCallback, void*);

// A parser as a call that keeps nothing.
template <typename Result, Result (*parse)(const void*, std::size_t, const std::string&,
                                           crypto::PasswordCallback, void*)>
void Call(const std::string& bytes, const std::string& format) {
  // The returned smart pointer is dropped at once, which frees the object. Dropping it also hides
  // the result type, so certificate and key parsers fit one function pointer type.
  parse(bytes.data(), bytes.size(), format, nullptr, nullptr);
}

const struct {
  const char* name;
  void (*parse)(const std::string& bytes, const std::string& format);
} PARSERS[] = {
    {"certificate", Call<X509Ptr, ParseCertificate>},
    {"DH params", Call<EVP_PKEYPtr, ParseDHParams>},
    {"DSA params", Call<EVP_PKEYPtr, ParseDSAParams>},
    {"PUBKEY", Call<EVP_PKEYPtr, ParsePUBKEY>},
    {"private key", Call<EVP_PKEYPtr, ParsePrivateKey>},
    {"public key", Call<EVP_PKEYPtr, ParsePublicKey>},
};

// Follows OpenSSL's password callback contract: fill the buffer, return the length, or return -1
// on failure. userData must point to a zero-terminated string.
int PasswordCallback(char* buffer, int size, int, void* userData) {
  const char* password = static_cast<const char*>(userData);
  const int length = static_cast<int>(std::strlen(password));
  // A password that does not fit is refused, not cut. No terminating zero is written, so a
  // 16-character password fits a buffer of exactly 16 bytes.
  if (length > size) return -1;
  std::memcpy(buffer, password, static_cast<std::size_t>(length));
  return length;
}

// ParsePublicKey takes RSA keys in PKCS#1 form but the EC key in its SubjectPublicKeyInfo form,
// while ParsePUBKEY is given the RSA key in the latter form.
TEST(OpenSSLParsers, ReadTheirObjectsInBothEncodings) {
  const struct {
    const char* file;
    const char* format;
    KeyParser parse;
    int keyType;
  } cases[] = {
      {"rsa_key.pem", "PEM", ParsePrivateKey, EVP_PKEY_RSA},
      {"rsa_key.der", "DER", ParsePrivateKey, EVP_PKEY_RSA},
      {"ec_key.pem", "PEM", ParsePrivateKey, EVP_PKEY_EC},
      {"rsa_pubkey.pem", "PEM", ParsePUBKEY, EVP_PKEY_RSA},
      {"rsa_pubkey.der", "DER", ParsePUBKEY, EVP_PKEY_RSA},
      {"rsa_public_pkcs1.pem", "PEM", ParsePublicKey, EVP_PKEY_RSA},
      {"rsa_public_pkcs1.der", "DER", ParsePublicKey, EVP_PKEY_RSA},
      {"ec_pubkey.der", "DER", ParsePublicKey, EVP_PKEY_EC},
      {"dh_params.pem", "PEM", ParseDHParams, EVP_PKEY_DH},
      {"dh_params.der", "DER", ParseDHParams, EVP_PKEY_DH},
      {"dsa_params.pem", "PEM", ParseDSAParams, EVP_PKEY_DSA},
      {"dsa_params.der", "DER", ParseDSAParams, EVP_PKEY_DSA},
  };
  for (const auto& c : cases) {
    const std::string bytes = ReadData(c.file);
    const EVP_PKEYPtr key = c.parse(bytes.data(), bytes.size(), c.format, nullptr, nullptr);
    ASSERT_TRUE(key) << c.file;
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), c.keyType) << c.file;
  }
  // An entry left by a failed first try would be picked up by the next exception built from the
  // queue, which takes its code from the oldest error.
  EXPECT_EQ(ERR_peek_error(), 0u) << "no stale errors from the forms tried first";
}

TEST(OpenSSLParsers, PublicKeyFormsMatchTheirPrivateKey) {
  const std::string privateDER = ReadData("rsa_key.der");
  const EVP_PKEYPtr privateKey =
      ParsePrivateKey(privateDER.data(), privateDER.size(), "DER", nullptr, nullptr);
  for (const char* file : {"rsa_public_pkcs1.der", "rsa_public_pkcs1.pem", "rsa_pubkey.der"}) {
    const std::string bytes = ReadData(file);
    // The last three characters of the file name select the format.
    const std::string format =
        std::string(file).substr(std::strlen(file) - 3) == "pem" ? "PEM" : "DER";
    // "pubkey" in the file name marks SubjectPublicKeyInfo; the two PKCS#1 names contain "public"
    // instead and go to ParsePublicKey.
    const EVP_PKEYPtr publicKey =
        std::strstr(file, "pubkey") != nullptr
            ? ParsePUBKEY(bytes.data(), bytes.size(), format, nullptr, nullptr)
            : ParsePublicKey(bytes.data(), bytes.size(), format, nullptr, nullptr);
    // EVP_PKEY_eq compares the public parts, so a private key can be matched with its public key.
    // It returns 0 or a negative number when they do not match, hence the comparison with 1.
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
  // A writable array converts to the callback's void* argument, which a string literal would not
  // do.
  char password[] = "fixture-password";
  EXPECT_TRUE(ParsePrivateKey(bytes.data(), bytes.size(), "PEM", PasswordCallback, password));
  char wrong[] = "wrong";
  // A wrong password is a failure to read the key, so its code must differ from that of an invalid
  // argument.
  EXPECT_NE(ThrownBy([&] {
              ParsePrivateKey(bytes.data(), bytes.size(), "PEM", PasswordCallback, wrong);
            }).errorCode,
            87);
}

TEST(OpenSSLParsers, FormatsAndInputsOutsideTheContractAreInvalid) {
  const std::string pem = ReadData("cert_good.pem");
  // The input is a certificate, the wrong object for most of these parsers, yet the code is still
  // 87. The format name is therefore judged before the bytes are.
  for (const auto& parser : PARSERS) {
    for (const char* format : {"der", "pem", "PEM ", " DER", "", "ASN1"}) {
      EXPECT_EQ(ThrownBy([&] { parser.parse(pem, format); }).errorCode, 87)
          << parser.name << " '" << format << "'";
    }
    // An empty std::string still has a non-null data pointer, so the size of zero alone makes this
    // call invalid.
    EXPECT_EQ(ThrownBy([&] { parser.parse(std::string(), "PEM"); }).errorCode, 87) << parser.name;
  }
}

TEST(OpenSSLParsers, GarbageIsAnErrorForEveryParser) {
  const std::string garbage = test::Pattern(300);
  for (const auto& parser : PARSERS) {
    for (const char* format : {"DER", "PEM"}) {
      const util::Exception error = ThrownBy([&] { parser.parse(garbage, format); });
      // Format and size are valid here, so the failure must come from the content and carry
      // another code.
      EXPECT_NE(error.errorCode, 87) << parser.name << " " << format;
    }
  }
  // After its last attempt ParsePublicKey reports one message of its own that names the types
  // tried, in place of the OpenSSL error of a single attempt.
  EXPECT_EQ(ThrownMessage(
                [&] { ParsePublicKey(garbage.data(), garbage.size(), "DER", nullptr, nullptr); }),
            "Unable to determine public key type. (Tried: RSA, DSA, EC)");
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(OpenSSLParsers, PublicKeyRefusesNonECSubjectPublicKeyInfo) {
  // An RSA key in SubjectPublicKeyInfo form is neither PKCS#1 nor an EC key.
  const std::string bytes = ReadData("rsa_pubkey.der");
  // ParsePUBKEY reads this same file in the tests above. In ParsePublicKey that form counts for EC
  // keys alone, so the call ends in the general message.
  EXPECT_EQ(
      ThrownMessage([&] { ParsePublicKey(bytes.data(), bytes.size(), "DER", nullptr, nullptr); }),
      "Unable to determine public key type. (Tried: RSA, DSA, EC)");
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
