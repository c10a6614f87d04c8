/*
 * Tests cipher suites, which join a key exchange, an authenticator, a cipher and a message digest
 * by name. The first tests cover the text form, the generated list of all suites and the binary
 * form. The later ones use a suite as a factory for ciphers, MACs, digests and keys, and check
 * which keys and parameters it admits. Refused names are recognised by message, refused arguments
 * by error code 87.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "KeyFormTestUtil.h"
#include "ostrel/crypto/CipherSuite.h"
#include "ostrel/crypto/DSA.h"
#include "ostrel/crypto/EC.h"
#include "ostrel/crypto/OpenSSLParams.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/crypto/X25519AsymmetricKey.h"

namespace ostrel {
namespace crypto {
namespace {

using namespace test;

TEST(CipherSuite, TextFormsThatParseAndThatAreRefused) {
  struct Case {
    std::string text;
    bool valid;
    std::string printed;  // ToString of the parsed suite when valid
  };
  // An empty text, a single underscore and three underscores all parse to the empty suite, which
  // prints as four empty names with three separators. A suite with only some of its names empty is
  // refused.
  const Case cases[] = {
      {"ECDHE_ECDSA_AES-256-GCM_SHA2-512", true, "ECDHE_ECDSA_AES-256-GCM_SHA2-512"},
      {"RSA_Ed25519_AES-128-CBC_SHA2-256", true, "RSA_Ed25519_AES-128-CBC_SHA2-256"},
      {"DHE_DSA_AES-192-GCM_SHA2-384", true, "DHE_DSA_AES-192-GCM_SHA2-384"},
      {"", true, "___"},
      {"_", true, "___"},
      {"___", true, "___"},
      {"ecdhe_ecdsa_aes-256-gcm_sha2-512", false, ""},   // names are case-sensitive
      {"ECDHE_ECDSA_AES-256-GCM_SHA2-512_", false, ""},  // a fourth separator
      {"ECDHE_ECDSA_AES-256-GCM", false, ""},            // two separators
      {"ECDHE_ECDSA_AES-256-GCM_SHA256", false, ""},     // OpenSSL's name, not the table's
      {"ECDHE__AES-256-GCM_SHA2-512", false, ""},        // one name empty
      {" ECDHE_ECDSA_AES-256-GCM_SHA2-512", false, ""},  // no trimming
  };
  for (const Case& c : cases) {
    if (c.valid) {
      const CipherSuite suite(c.text);
      EXPECT_TRUE(suite.IsValid()) << c.text;
      EXPECT_EQ(suite.ToString(), c.printed) << c.text;
    } else {
      // The constructor and Parse must refuse a text with the same message, so each bad text goes
      // through both.
      const util::Exception thrown = ThrownBy([&] { CipherSuite suite(c.text); });
      EXPECT_EQ(thrown.errorCode, -1) << c.text;
      EXPECT_EQ(thrown.message, "Invalid cipher suite: " + c.text);
      CipherSuite suite;
      EXPECT_EQ(ThrownMessage([&] { suite.Parse(c.text); }), "Invalid cipher suite: " + c.text);
    }
  }
  // The constructor taking four names checks them too. The empty cipher name shows up as two
  // adjacent underscores in the message.
  EXPECT_EQ(ThrownMessage([] { CipherSuite("ECDHE", "ECDSA", "", "SHA2-512"); }),
            "Invalid cipher suite: ECDHE_ECDSA__SHA2-512");
}

TEST(CipherSuite, StaticSuitesAndTheListOfAll) {
  EXPECT_EQ(CipherSuite::Strongest.ToString(), "ECDHE_ECDSA_AES-256-GCM_SHA2-512");
  EXPECT_EQ(CipherSuite::Weakest.ToString(), "RSA_RSA_AES-128-CBC_SHA2-256");
  EXPECT_EQ(CipherSuite::Empty.ToString(), "___");

  const std::vector<CipherSuite>& all = CipherSuite::GetCipherSuites();
  // 3 key exchanges * 4 authenticators * 6 ciphers * 3 digests = 216.
  ASSERT_EQ(all.size(), 216u);
  // Compares addresses, not contents: both calls must return the same vector.
  EXPECT_EQ(&all, &CipherSuite::GetCipherSuites()) << "built once";
  const auto& k = CipherSuite::GetKeyExchanges();
  const auto& a = CipherSuite::GetAuthenticators();
  const auto& c = CipherSuite::GetCiphers();
  const auto& d = CipherSuite::GetMessageDigests();
  // The order of the names matters as well as their presence, since it fixes the position of each
  // suite in the list.
  EXPECT_EQ(k, (std::vector<std::string>{"ECDHE", "DHE", "RSA"}));
  EXPECT_EQ(a, (std::vector<std::string>{"ECDSA", "DSA", "RSA", "Ed25519"}));
  for (std::size_t ki = 0; ki < k.size(); ++ki) {
    for (std::size_t ai = 0; ai < a.size(); ++ai) {
      for (std::size_t ci = 0; ci < c.size(); ++ci) {
        for (std::size_t di = 0; di < d.size(); ++di) {
          // The digest varies fastest and the key exchange slowest. The last suite has ki 2, ai 3,
          // ci 5 and di 2: ((2 * 4 + 3) * 6 + 5) * 3 + 2 = 215.
          const CipherSuite& suite = all[((ki * 4 + ai) * 6 + ci) * 3 + di];
          EXPECT_EQ(suite.ToString(), k[ki] + "_" + a[ai] + "_" + c[ci] + "_" + d[di]);
          // Every generated suite must survive being printed and parsed again.
          EXPECT_EQ(CipherSuite(suite.ToString()).ToString(), suite.ToString());
        }
      }
    }
  }
  EXPECT_EQ(all.front().ToString(), "ECDHE_ECDSA_AES-256-GCM_SHA2-512");
  EXPECT_EQ(all[1].ToString(), "ECDHE_ECDSA_AES-256-GCM_SHA2-384");
  // The last entry is not CipherSuite::Weakest, because Ed25519 follows RSA in the table of
  // authenticators.
  EXPECT_EQ(all.back().ToString(), "RSA_Ed25519_AES-128-CBC_SHA2-256");
}

TEST(CipherSuite, BinaryFormAndAssignment) {
  TestStream stream(util::BigEndian);
  CipherSuite::Strongest.Write(stream);
  // Size has to predict exactly what Write produces.
  EXPECT_EQ(stream.bytes.size(), CipherSuite::Strongest.Size());
  TestStream back(util::BigEndian, stream.bytes);
  EXPECT_EQ(CipherSuite(back).ToString(), CipherSuite::Strongest.ToString());

  // Names no table holds are taken as they stand only by the unchecked reader.
  TestStream odd(util::BigEndian);
  CipherSuite unchecked;
  // Set directly on the member, which bypasses the checks of Parse. Write does not check either,
  // so the odd name reaches the stream.
  unchecked.keyExchange = "X";
  unchecked.Write(odd);
  TestStream oddBack(util::BigEndian, odd.bytes);
  EXPECT_EQ(ThrownMessage([&] { CipherSuite suite(oddBack); }), "Invalid cipher suite: X___");
  // A second stream over the same bytes, because the refused read has already consumed from the
  // first.
  TestStream oddAgain(util::BigEndian, odd.bytes);
  CipherSuite read;
  read.ReadUnchecked(oddAgain);
  EXPECT_EQ(read.keyExchange, "X");
  // An unchecked suite can be read but not used: its digest name is empty, so asking for the
  // digest is refused.
  EXPECT_EQ(ThrownBy([&] { read.GetMessageDigest(); }).errorCode, 87);

  CipherSuite assigned;
  assigned = std::string("DHE_RSA_AES-128-GCM_SHA2-256");
  EXPECT_EQ(assigned.ToString(), "DHE_RSA_AES-128-GCM_SHA2-256");
  // Assigning a suite to itself must leave its names intact.
  assigned = assigned;
  EXPECT_EQ(assigned.ToString(), "DHE_RSA_AES-128-GCM_SHA2-256");
}

TEST(CipherSuite, ObjectsItMakes) {
  const CipherSuite& suite = CipherSuite::Strongest;
  // The suite names AES-256, so a 16-byte key is refused and the 32-byte key below is taken.
  EXPECT_EQ(ThrownBy([&] { suite.GetCipher(KeyOf(Pattern(16))); }).errorCode, 87);
  const Cipher::SharedPtr cipher = suite.GetCipher(KeyOf(Pattern(32)));
  const util::Buffer block = cipher->Encrypt("secret", 6, nullptr, 0);
  // The writeOffset is the number of bytes produced; the allocated length of a buffer can be
  // larger.
  const util::Buffer plain =
      cipher->Decrypt(block.data, block.writeOffset, nullptr, 0, false, util::BigEndian);
  EXPECT_EQ(Unread(plain), "secret");
  // An HMAC accepts a key of one byte, and its length is that of the digest: 64 bytes for
  // SHA2-512.
  EXPECT_EQ(suite.GetHMAC(KeyOf(Pattern(1)))->GetMACLength(), 64u);
  EXPECT_EQ(ThrownBy([&] { suite.GetHMAC(SymmetricKey::SharedPtr()); }).errorCode, 87);
  // A CMAC is built on the cipher of the suite, so the key must have the 16 bytes of AES-128 and
  // the result is one 16-byte block. The 32-byte key below is refused.
  EXPECT_EQ(CipherSuite::Weakest.GetCMAC(KeyOf(Pattern(16)))->GetMACLength(), 16u);
  EXPECT_EQ(ThrownBy([&] { CipherSuite::Weakest.GetCMAC(KeyOf(Pattern(32))); }).errorCode, 87);
  EXPECT_EQ(suite.GetMessageDigest()->GetName(), "SHA2-512");
  // With true a 3-byte key is admitted, as for an HMAC. With false the same key is refused and a
  // key of the cipher's 32 bytes is admitted.
  EXPECT_TRUE(suite.VerifyMACKey(*KeyOf(Pattern(3)), true));
  EXPECT_FALSE(suite.VerifyMACKey(*KeyOf(Pattern(3)), false));
  EXPECT_TRUE(suite.VerifyMACKey(*KeyOf(Pattern(32)), false));

  // On the empty suite every factory is refused.
  const CipherSuite& empty = CipherSuite::Empty;
  EXPECT_EQ(ThrownBy([&] { empty.GetCipher(KeyOf(Pattern(32))); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { empty.GetHMAC(KeyOf(Pattern(32))); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { empty.GetMessageDigest(); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { empty.VerifyCipherKey(*KeyOf(Pattern(32))); }).errorCode, 87);
  // The two overloads word their refusal differently: the one taking a key length says "Unknown"
  // for an empty name, the one taking a curve name says "Invalid".
  EXPECT_EQ(ThrownMessage([&] { empty.CreateAuthenticatorKey(1024, BIGNUMPtr(), ID(), "", ""); }),
            "Unknown authenticator: ");
  EXPECT_EQ(ThrownMessage([&] { empty.CreateAuthenticatorKey("RFC5114_CURVE_256"); }),
            "Invalid authenticator: ");
}

TEST(CipherSuite, AuthenticatorKeysAndAdmission) {
  const CipherSuite ecdsa("ECDHE_ECDSA_AES-256-GCM_SHA2-256");
  const CipherSuite ed25519("ECDHE_Ed25519_AES-256-GCM_SHA2-256");
  const CipherSuite dsa("DHE_DSA_AES-256-GCM_SHA2-256");
  const CipherSuite rsa("RSA_RSA_AES-128-CBC_SHA2-256");

  // An ECDSA suite creates a key for whatever curve name it is given here, including Ed25519 and
  // X25519. Creating a key does not mean the suite admits it for signing, as the check on xKey
  // shows.
  const AsymmetricKey::SharedPtr ecKey = ecdsa.CreateAuthenticatorKey("RFC5114_CURVE_256");
  const AsymmetricKey::SharedPtr edKey = ecdsa.CreateAuthenticatorKey("Ed25519");
  const AsymmetricKey::SharedPtr xKey = ecdsa.CreateAuthenticatorKey("X25519");
  EXPECT_EQ(ecKey->GetKeyType(), KeyType::EC);
  EXPECT_EQ(edKey->GetKeyType(), KeyType::Ed25519);
  EXPECT_EQ(xKey->GetKeyType(), KeyType::X25519);
  EXPECT_FALSE(ecdsa.VerifyAuthenticatorKey(*xKey));
  // Each overload serves its own authenticators: a curve name is refused for DSA, and a key length
  // is refused for ECDSA.
  EXPECT_EQ(ThrownMessage([&] { dsa.CreateAuthenticatorKey("RFC5114_CURVE_256"); }),
            "Invalid authenticator: DSA");
  EXPECT_EQ(ThrownMessage([&] { ecdsa.CreateAuthenticatorKey(1024, BIGNUMPtr(), ID(), "", ""); }),
            "Invalid authenticator: ECDSA");

  const ID id;
  const AsymmetricKey::SharedPtr dsaKey =
      dsa.CreateAuthenticatorKey(1024, BIGNUMPtr(), id, "n", "d");
  EXPECT_EQ(dsaKey->GetKeyType(), KeyType::DSA);
  EXPECT_TRUE(dsaKey->IsPrivate());
  EXPECT_EQ(dsaKey->GetID(), id);
  EXPECT_EQ(dsaKey->GetName(), "n");
  EXPECT_EQ(dsaKey->GetDescription(), "d");
  EXPECT_EQ(
      ThrownBy([&] { rsa.CreateAuthenticatorKey(1024, BIGNUMPtr(), ID(), "", ""); }).errorCode, 87);
  const AsymmetricKey::SharedPtr rsaKey =
      rsa.CreateAuthenticatorKey(1024, BIGNUMFromUi32(65537), ID(), "", "");
  EXPECT_EQ(rsaKey->GetKeyType(), KeyType::RSA);

  // Signatures made through the suite verify with the public half.
  const std::string message = "signed through the suite";
  // The ECDSA suite appears twice because it signs with Ed25519 keys too.
  for (const auto& pair : {std::make_pair(&ecdsa, ecKey), std::make_pair(&ecdsa, edKey),
                           std::make_pair(&dsa, dsaKey), std::make_pair(&rsa, rsaKey)}) {
    const util::Buffer signature =
        pair.first->GetAuthenticator(pair.second)->SignBuffer(message.data(), message.size());
    // A new authenticator is made from the public half alone, so verification cannot lean on the
    // private key.
    EXPECT_TRUE(pair.first->GetAuthenticator(pair.second->GetPublicKey(ID(), "", ""))
                    ->VerifyBufferSignature(message.data(), message.size(), signature.data,
                                            signature.writeOffset))
        << pair.first->ToString();
  }
  // Keys of the wrong type are refused when the authenticator is made, before anything is signed.
  // The Ed25519 suite is stricter than the ECDSA one and turns down ecKey.
  EXPECT_EQ(ThrownBy([&] { ecdsa.GetAuthenticator(dsaKey); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { ed25519.GetAuthenticator(ecKey); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { rsa.GetAuthenticator(AsymmetricKey::SharedPtr()); }).errorCode, 87);

  // Parameters: a table of suite, parameters and whether each check admits them.
  const Params::SharedPtr ecParams = EC::ParamsFromCurveName("RFC5639_CURVE_256");
  const Params::SharedPtr edParams = EC::ParamsFromEd25519Curve();
  const Params::SharedPtr xParams = EC::ParamsFromX25519Curve();
  const Params::SharedPtr dhParams = OpenSSLParams::LoadFromFile(
      DataPath("dh_params.pem"), EVP_PKEY_DH, nullptr, nullptr, ID(), "", "");
  const Params::SharedPtr dsaParams = DSA::ParamsFromKeyLength(1024);
  struct Case {
    const CipherSuite* suite;
    Params::SharedPtr params;
    // Expected result of VerifyAuthenticatorParams; the next field is that of
    // VerifyKeyExchangeParams.
    bool authenticator;
    bool keyExchange;
  };
  // Ed25519 parameters serve only for signing and X25519 parameters only for key exchange, while
  // those of the named curve do both under ECDSA. With an Ed25519 authenticator the named curve is
  // left to the exchange. The RSA suite admits neither of the parameter sets tried with it.
  const Case cases[] = {
      {&ecdsa, ecParams, true, true},    {&ecdsa, edParams, true, false},
      {&ecdsa, xParams, false, true},    {&ecdsa, dhParams, false, false},
      {&ed25519, edParams, true, false}, {&ed25519, ecParams, false, true},
      {&dsa, dsaParams, true, false},    {&dsa, dhParams, false, true},
      {&dsa, ecParams, false, false},    {&rsa, dhParams, false, false},
      {&rsa, ecParams, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.suite->VerifyAuthenticatorParams(*c.params), c.authenticator)
        << c.suite->ToString() << " " << c.params->GetKeyType();
    EXPECT_EQ(c.suite->VerifyKeyExchangeParams(*c.params), c.keyExchange)
        << c.suite->ToString() << " " << c.params->GetKeyType();
  }
  // RSA key exchange is checked on a key instead of parameters, and the public half is enough. An
  // RSA key is in turn refused by an ECDHE suite.
  EXPECT_TRUE(rsa.VerifyKeyExchangeKey(*rsaKey->GetPublicKey(ID(), "", "")));
  EXPECT_FALSE(rsa.VerifyKeyExchangeKey(*dsaKey));
  EXPECT_FALSE(ecdsa.VerifyKeyExchangeKey(*rsaKey));
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
