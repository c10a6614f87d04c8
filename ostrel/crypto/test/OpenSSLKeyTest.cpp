#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "FileTestUtil.h"
#include "KeyFormTestUtil.h"
#include "ostrel/crypto/OpenSSLAsymmetricKey.h"
#include "ostrel/crypto/OpenSSLUtils.h"

namespace ostrel {
namespace crypto {
namespace {

using namespace test;
using util::test::ModeOf;
using util::test::NamesIn;

using Key = OpenSSLAsymmetricKey;

int FixturePassword(char* buffer, int size, int, void*) {
  const char password[] = "fixture-password";
  if (size < static_cast<int>(sizeof password)) return -1;
  std::memcpy(buffer, password, sizeof password - 1);
  return static_cast<int>(sizeof password - 1);
}

AsymmetricKey::SharedPtr LoadPrivate(const std::string& path, const std::string& format = "PEM",
                                     PasswordCallback callback = nullptr) {
  return Key::LoadPrivateKeyFromFile(path, format, callback, nullptr, FIXED_ID, "n", "d");
}

AsymmetricKey::SharedPtr LoadPublic(const std::string& path, const std::string& format = "PEM") {
  return Key::LoadPublicKeyFromFile(path, format, nullptr, nullptr, FIXED_ID, "n", "d");
}

// The SubjectPublicKeyInfo PEM text openssl gives for a key file.
std::string OpensslPublicPEM(const std::string& path, const std::string& options = "") {
  return Openssl("pkey -in " + path + " " + options + " -pubout");
}

// Our public key's PEM, as the JSON form carries it.
std::string PublicPEM(const AsymmetricKey& key) {
  const util::JSON::Object json = JSONOf(*key.GetPublicKey(ID(), "", ""));
  return json.Get<util::JSON::Array>("Key")->ToString("\n", 1);
}

// Key files made by openssl once per test process: RSA 2048 (a fixture), EC P-256, DSA.
struct KeyFiles {
  TempFolder folder;
  std::string rsa = DataPath("rsa_key.pem");
  std::string ec = folder.Path() + "/ec.pem";
  std::string dsa = folder.Path() + "/dsa.pem";
  std::string ed25519 = folder.Path() + "/ed25519.pem";
  KeyFiles() {
    Openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + ec);
    Openssl("genpkey -paramfile " + DataPath("dsa_params.pem") + " -out " + dsa);
    Openssl("genpkey -algorithm ED25519 -out " + ed25519);
  }
};

// Destroyed at exit, so the private keys go with the process, whatever the test's result.
const KeyFiles& Files() {
  static const KeyFiles files;
  return files;
}

TEST(OpenSSLKey, RoundTripsThroughEveryForm) {
  const struct {
    std::string path;
    const char* type;
    util::ui64 bits;
  } cases[] = {
      {Files().rsa, KeyType::RSA, 2048},
      {Files().ec, KeyType::EC, 256},
      {Files().dsa, KeyType::DSA, 1024},
  };
  for (const auto& c : cases) {
    const AsymmetricKey::SharedPtr privateKey = LoadPrivate(c.path);
    for (const AsymmetricKey::SharedPtr& key :
         {privateKey, privateKey->GetPublicKey(FIXED_ID, "p", "")}) {
      SCOPED_TRACE(std::string(c.type) + (key->IsPrivate() ? " private" : " public"));
      const util::JSON::Object json = JSONOf(*key);
      XMLForm xml(*key);
      for (const AsymmetricKey::SharedPtr& read :
           {FromBinary<AsymmetricKey>(BinaryOf(*key)), FromJSON<AsymmetricKey>(json),
            FromXML<AsymmetricKey>(xml.node)}) {
        ASSERT_TRUE(read);
        EXPECT_EQ(read->GetKeyType(), c.type);
        EXPECT_EQ(read->GetKeyLength(), c.bits);
        EXPECT_EQ(read->IsPrivate(), key->IsPrivate());
        EXPECT_EQ(read->GetID(), key->GetID());
        EXPECT_EQ(read->GetName(), key->GetName());
        EXPECT_EQ(BodyOf(*read), BodyOf(*key));
        EXPECT_EQ(
            EVP_PKEY_eq(dynamic_cast<Key&>(*read).GetKey(), dynamic_cast<Key&>(*key).GetKey()), 1);
      }
      EXPECT_EQ(key->Size(), BodyOf(*key).size());
    }
    EXPECT_EQ(PublicPEM(*privateKey), OpensslPublicPEM(c.path));
  }
}

TEST(OpenSSLKey, JSONCarriesThePEMLines) {
  const util::JSON::Object json = JSONOf(*LoadPublic(DataPath("rsa_pubkey.pem")));
  const auto lines = json.Get<util::JSON::Array>("Key");
  ASSERT_GT(lines->values.size(), 2u);
  EXPECT_EQ(lines->Get<util::JSON::String>(0)->value, "-----BEGIN PUBLIC KEY-----");
  EXPECT_EQ(lines->Get<util::JSON::String>(lines->values.size() - 1)->value,
            "-----END PUBLIC KEY-----");
  for (std::size_t i = 0; i < lines->values.size(); ++i) {
    EXPECT_EQ(lines->Get<util::JSON::String>(i)->value.find('\n'), std::string::npos);
  }
  XMLForm xml(*LoadPrivate(Files().rsa));
  EXPECT_EQ(std::string(xml.node.text().get()).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u)
      << "unencrypted PKCS #8";
}

TEST(OpenSSLKey, FormsThatAreRefused) {
  const AsymmetricKey::SharedPtr publicKey = LoadPublic(DataPath("rsa_pubkey.pem"));
  const std::string edPEM = ReadFile(Files().ed25519);
  auto array = [](std::initializer_list<util::JSON::Value::SharedPtr> values) {
    util::JSON::Array* lines = new util::JSON::Array;
    for (const auto& value : values) lines->Add(value);
    return util::JSON::Value::SharedPtr(lines);
  };
  const struct {
    const char* what;
    bool isPrivate;
    util::JSON::Value::SharedPtr key;
    std::string message;  // empty: the OpenSSL error
  } cases[] = {
      {"public PEM as private", true, JSONOf(*publicKey).Get<util::JSON::Array>("Key"), ""},
      {"empty array", false, array({}), ""},
      {"number in the array", false,
       array({JSONString("-----BEGIN PUBLIC KEY-----"),
              util::JSON::Value::SharedPtr(new util::JSON::Number(util::Variant(util::ui32{1})))}),
       "Array contains non string values."},
      {"text instead of lines", false, JSONString("-----BEGIN PUBLIC KEY-----"),
       "Value type String is not Array."},
      {"Ed25519 key", true, util::JSON::Value::SharedPtr(new util::JSON::Array(edPEM, "\n", 1)),
       "Invalid key type unknown."},
  };
  for (const auto& c : cases) {
    util::JSON::Object json = JSONOf(*publicKey);
    SetMember(json, "Private", util::JSON::Value::SharedPtr(new util::JSON::Bool(c.isPrivate)));
    SetMember(json, "Key", c.key);
    const util::Exception thrown = ThrownBy([&] { FromJSON<AsymmetricKey>(json); });
    if (c.message.empty()) {
      EXPECT_GT(thrown.errorCode, 0) << c.what;
      EXPECT_EQ(thrown.message.rfind("[0x", 0), 0u) << c.what << ": " << thrown.message;
    } else {
      EXPECT_EQ(thrown.message, c.message) << c.what;
    }
    // Read into an existing key: it stays as it was.
    const std::string before = BodyOf(*publicKey);
    EXPECT_TRUE(CaughtFrom([&] { publicKey->Read(util::Serializable::TextHeader(), json); }));
    EXPECT_EQ(BodyOf(*publicKey), before) << c.what;
  }
}

TEST(OpenSSLKey, SavedKeysAreReadByOpenssl) {
  TempFolder folder;
  const std::string path = folder.Path() + "/key.pem";
  for (const std::string& source : {Files().rsa, Files().ec, Files().dsa}) {
    SCOPED_TRACE(source);
    const AsymmetricKey::SharedPtr key = LoadPrivate(source);
    const Key& openSSLKey = dynamic_cast<const Key&>(*key);

    openSSLKey.Save(path, nullptr, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(ModeOf(path) & 0777, 0600u);
    EXPECT_EQ(OpensslPublicPEM(path), OpensslPublicPEM(source));
    EXPECT_EQ(ReadFile(path).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

    const char passPhrase[] = "a pass phrase";
    openSSLKey.Save(path, EVP_aes_256_cbc(), passPhrase, sizeof passPhrase - 1, nullptr, nullptr);
    EXPECT_EQ(ReadFile(path).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(OpensslPublicPEM(path, "-passin 'pass:a pass phrase'"), OpensslPublicPEM(source));

    dynamic_cast<const Key&>(*key->GetPublicKey(ID(), "", ""))
        .Save(path, nullptr, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(Openssl("pkey -pubin -in " + path + " -pubout"), OpensslPublicPEM(source));
  }
  EXPECT_EQ(NamesIn(folder.Path()), std::set<std::string>{"key.pem"}) << "no temporary left";
}

TEST(OpenSSLKey, LoadsWhatOpensslWrites) {
  TempFolder folder;
  const std::string der = folder.Path() + "/key.der";
  const std::string publicDer = folder.Path() + "/public.der";
  for (const std::string& source : {Files().rsa, Files().ec, Files().dsa}) {
    SCOPED_TRACE(source);
    Openssl("pkey -in " + source + " -outform DER -out " + der);
    Openssl("pkey -in " + source + " -pubout -outform DER -out " + publicDer);
    const std::string expected = OpensslPublicPEM(source);
    EXPECT_EQ(PublicPEM(*LoadPrivate(der, "DER")), expected);
    EXPECT_EQ(PublicPEM(*LoadPublic(publicDer, "DER")), expected);
    const std::string bytes = ReadFile(source);
    EXPECT_EQ(PublicPEM(*Key::LoadPrivateKeyFromBuffer(bytes.data(), bytes.size(), "PEM", nullptr,
                                                       nullptr, ID(), "", "")),
              expected);
  }
  const AsymmetricKey::SharedPtr encrypted =
      LoadPrivate(DataPath("rsa_key_encrypted.pem"), "PEM", &FixturePassword);
  EXPECT_TRUE(encrypted->IsPrivate());
  EXPECT_EQ(PublicPEM(*encrypted), OpensslPublicPEM(Files().rsa));

  const AsymmetricKey::SharedPtr fromCertificate = Key::LoadPublicKeyFromCertificate(
      DataPath("cert_good.pem"), nullptr, nullptr, FIXED_ID, "cert", "");
  EXPECT_FALSE(fromCertificate->IsPrivate());
  EXPECT_EQ(PublicPEM(*fromCertificate),
            Openssl("x509 -in " + DataPath("cert_good.pem") + " -pubkey -noout"));
}

TEST(OpenSSLKey, LoadersRefuse) {
  TempFolder folder;
  const std::string empty = folder.Path() + "/empty";
  util::test::WriteBytes(empty, "");
  const struct {
    const char* what;
    std::function<void()> call;
    util::i32 code;  // 0: the OpenSSL error
  } cases[] = {
      {"lower-case format", [] { LoadPrivate(Files().rsa, "pem"); }, 87},
      {"DER format of a PEM file", [] { LoadPrivate(Files().rsa, "DER"); }, 0},
      {"empty file", [&] { LoadPrivate(empty); }, 87},
      {"public key as private", [] { LoadPrivate(DataPath("rsa_pubkey.pem")); }, 0},
      // No callback: refused at once, never a question on the terminal.
      {"encrypted without a pass phrase", [] { LoadPrivate(DataPath("rsa_key_encrypted.pem")); },
       0},
      {"certificate without a certificate",
       [] { Key::LoadPublicKeyFromCertificate(Files().rsa, nullptr, nullptr, ID(), "", ""); }, 0},
  };
  for (const auto& c : cases) {
    const util::Exception thrown = ThrownBy(c.call);
    if (c.code != 0) {
      EXPECT_EQ(thrown.errorCode, c.code) << c.what;
    } else {
      EXPECT_EQ(thrown.message.rfind("[0x", 0), 0u) << c.what << ": " << thrown.message;
    }
  }
}

TEST(OpenSSLKey, AFailedSaveKeepsTheOldFile) {
  TempFolder folder;
  const std::string path = folder.Path() + "/key.pem";
  util::test::WriteBytes(path, "old key");
  // An HMAC key has no PEM form: the write fails after the file was opened.
  const unsigned char secret[16] = {1, 2, 3};
  const Key hmac(
      EVP_PKEYPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_HMAC, nullptr, secret, sizeof secret)),
      true, ID(), "", "");
  EXPECT_EQ(hmac.GetKeyType(), KeyType::HMAC);
  EXPECT_GT(ThrownBy([&] { hmac.Save(path, nullptr, nullptr, 0, nullptr, nullptr); }).errorCode, 0);
  EXPECT_EQ(ReadFile(path), "old key");
  EXPECT_EQ(NamesIn(folder.Path()), std::set<std::string>{"key.pem"});
  EXPECT_GT(ThrownBy([&] { BinaryOf(hmac); }).errorCode, 0) << "no stored form either";
  EXPECT_TRUE(CaughtFrom([&] {
    dynamic_cast<const Key&>(*LoadPrivate(Files().rsa))
        .Save(folder.Path() + "/missing/key.pem", nullptr, nullptr, 0, nullptr, nullptr);
  }));
}

TEST(OpenSSLKey, ConstructorChecksTheKey) {
  EXPECT_EQ(ThrownBy([] { Key(EVP_PKEYPtr(), true, ID(), "", ""); }).errorCode, 87);
  const unsigned char seed[32] = {};
  EXPECT_EQ(ThrownMessage([&] {
              Key(EVP_PKEYPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32)),
                  true, ID(), "", "");
            }),
            "Invalid key type unknown.");
  const AsymmetricKey::SharedPtr ec = LoadPrivate(Files().ec);
  const ID id;
  const AsymmetricKey::SharedPtr publicKey = ec->GetPublicKey(id, "public", "");
  EXPECT_EQ(publicKey->GetKeyLength(), ec->GetKeyLength());
  EXPECT_FALSE(publicKey->IsPrivate());
  EXPECT_EQ(publicKey->GetID(), id);
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
