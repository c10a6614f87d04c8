/*
 * Checks RSA encryption in three shapes: the bare ciphertext, the ciphertext behind a length or a
 * key id, and a hybrid message in which RSA carries the symmetric key that encrypts the rest. The
 * helpers share one 2048-bit fixture key, so its ciphertexts are 256 bytes and offsets can be
 * written as plain numbers. The openssl command line serves as the second opinion on formats.
 * Failures are pinned too: error 87 for bad arguments, one uniform message for damaged hybrid
 * data.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <string>

#include "FileTestUtil.h"
#include "KeyFormTestUtil.h"
#include "ostrel/crypto/Ed25519Params.h"
#include "ostrel/crypto/OpenSSLAsymmetricKey.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/crypto/RSA.h"

namespace ostrel {
namespace crypto {
namespace {

using namespace test;

const std::string UNIFORM = "Unable to decrypt the ciphertext.";

AsymmetricKey::SharedPtr FixtureKey() {
  // The static local loads the file once and hands the same key to later calls. The id has to be
  // fixed because the framed form starts with it and its test compares those 32 bytes.
  static const AsymmetricKey::SharedPtr key = OpenSSLAsymmetricKey::LoadPrivateKeyFromFile(
      DataPath("rsa_key.pem"), "PEM", nullptr, nullptr, FIXED_ID, "", "");
  return key;
}

AsymmetricKey::SharedPtr FixturePublicKey() { return FixtureKey()->GetPublicKey(FIXED_ID, "", ""); }

std::string Decrypt(const std::string& ciphertext, util::i32 padding) {
  return Unread(RSA::Decrypt(ciphertext.data(), ciphertext.size(), FixtureKey(), padding, true,
                             util::BigEndian));
}

std::string Hybrid(const std::string& plaintext) {
  return Unread(RSAEncrypt(plaintext.data(), plaintext.size(), FixturePublicKey(), 4));
}

std::string HybridDecrypt(const std::string& message) {
  return Unread(
      RSADecrypt(message.data(), message.size(), FixtureKey(), 4, false, util::BigEndian));
}

TEST(RSA, MaxPlaintextLengths) {
  // The limit is the modulus size in bytes less the padding's overhead. For 2048 bits: 256 - 12 =
  // 244 for paddings 1 and 2, 256 for 3, and 256 - 42 = 214 for 4. A 256-bit key has 32 bytes,
  // fewer than the 42 needed, and yields 0 instead of an exception or an unsigned wrap. 2046 bits
  // are not a whole number of bytes, and paddings 0 and 5 lie outside 1 to 4.
  const struct {
    std::size_t keyLength;
    util::i32 padding;
    std::size_t expected;  // 0 with invalid: Exception 87
    bool invalid;
  } cases[] = {
      {2048, 1, 244, false}, {2048, 2, 244, false}, {2048, 3, 256, false},
      {2048, 4, 214, false}, {256, 4, 0, false},    {2046, 1, 0, true},
      {0, 1, 0, true},       {2048, 5, 0, true},    {2048, 0, 0, true},
  };
  for (const auto& c : cases) {
    if (c.invalid) {
      EXPECT_EQ(ThrownBy([&] { RSA::GetMaxPlaintextLength(c.keyLength, c.padding); }).errorCode, 87)
          << c.keyLength << "/" << c.padding;
    } else {
      EXPECT_EQ(RSA::GetMaxPlaintextLength(c.keyLength, c.padding), c.expected)
          << c.keyLength << "/" << c.padding;
    }
  }
}

TEST(RSA, CreateKeyMakesKeysOpensslReads) {
  const ID id;
  const AsymmetricKey::SharedPtr key = RSA::CreateKey(1024, BIGNUMFromUi32(65537), id, "rsa", "");
  EXPECT_TRUE(key->IsPrivate());
  EXPECT_EQ(key->GetKeyType(), KeyType::RSA);
  EXPECT_EQ(key->GetKeyLength(), 1024u);
  EXPECT_EQ(key->GetID(), id);
  TempFile pem(JSONOf(*key).Get<util::JSON::Array>("Key")->ToString("\n", 1));
  EXPECT_NE(
      Openssl("pkey -in " + pem.Path() + " -check -text -noout").find("publicExponent: 65537"),
      std::string::npos);
  EXPECT_EQ(ThrownBy([] { RSA::CreateKey(0, BIGNUMFromUi32(3), ID(), "", ""); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([] { RSA::CreateKey(2046, BIGNUMFromUi32(3), ID(), "", ""); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([] { RSA::CreateKey(2048, BIGNUMPtr(), ID(), "", ""); }).errorCode, 87);
}

TEST(RSA, PaddingsAgreeWithOpensslPkeyutl) {
  TempFolder folder;
  const std::string publicFile = folder.Path() + "/public.pem";
  Openssl("pkey -in " + DataPath("rsa_key.pem") + " -pubout -out " + publicFile);
  const std::string out = folder.Path() + "/out";
  const struct {
    util::i32 padding;
    const char* mode;
    std::size_t length;
  } cases[] = {{1, "pkcs1", 100}, {3, "none", 256}, {4, "oaep", 214}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string plaintext = Pattern(c.length);
    plaintext[0] = '\x01';  // below the modulus, for the padding "none"
    // Paddings 1 and 4 are randomised, so two ciphertexts of one plaintext cannot be compared;
    // each side decrypts what the other made instead.
    const std::string ours =
        Unread(RSA::Encrypt(plaintext.data(), plaintext.size(), FixturePublicKey(), c.padding));
    EXPECT_EQ(ours.size(), 256u);
    TempFile ciphertext(ours);
    Openssl("pkeyutl -decrypt -inkey " + DataPath("rsa_key.pem") +
            " -pkeyopt rsa_padding_mode:" + c.mode + " -in " + ciphertext.Path() + " -out " + out);
    EXPECT_EQ(ReadFile(out), plaintext);

    TempFile plain(plaintext);
    Openssl("pkeyutl -encrypt -pubin -inkey " + publicFile +
            " -pkeyopt rsa_padding_mode:" + c.mode + " -in " + plain.Path() + " -out " + out);
    EXPECT_EQ(Decrypt(ReadFile(out), c.padding), plaintext);
  }
  // Without padding only a full-length input encrypts.
  EXPECT_EQ(ThrownMessage([] { RSA::Encrypt("short", 5, FixturePublicKey(), 3); }).rfind("[0x", 0),
            0u);
}

TEST(RSA, LengthPrefixedAndFramedForms) {
  const std::string plaintext = "key material";
  // An RSA ciphertext is as long as the modulus however short the plaintext, so the sizes are
  // fixed: 4 + 256 = 260 with the big-endian length in front, and 32 + 4 + 256 = 292 when the key
  // id precedes that.
  const std::string prefixed =
      Unread(RSA::EncryptAndEnlengthen(plaintext.data(), plaintext.size(), FixturePublicKey(), 4));
  ASSERT_EQ(prefixed.size(), 260u);
  EXPECT_EQ(ToHex(prefixed.substr(0, 4)), "00000100");
  EXPECT_EQ(Decrypt(prefixed.substr(4), 4), plaintext);

  const std::string framed =
      Unread(RSA::EncryptAndFrame(plaintext.data(), plaintext.size(), FixturePublicKey(), 4));
  ASSERT_EQ(framed.size(), 292u);
  EXPECT_EQ(framed.substr(0, 32), std::string(reinterpret_cast<const char*>(FIXED_ID.data), 32));
  EXPECT_EQ(ToHex(framed.substr(32, 4)), "00000100");
  EXPECT_EQ(Decrypt(framed.substr(36), 4), plaintext);
}

TEST(RSAEncrypt, HybridMessageLayoutAndKeyHeader) {
  const std::string plaintext = Pattern(100);
  const std::string message = Hybrid(plaintext);
  // Two length-prefixed parts: 4 + 256 bytes of RSA ciphertext, then 4 + 136 of block, 400 in all.
  // The block starts with 12, 100 and 16 as big-endian fields of 2, 4 and 2 bytes, and 8 + 12 +
  // 100 + 16 = 136 = 0x88.
  ASSERT_EQ(message.size(), 400u);
  EXPECT_EQ(ToHex(message.substr(0, 4)), "00000100");
  EXPECT_EQ(ToHex(message.substr(260, 4)), "00000088");
  EXPECT_EQ(ToHex(message.substr(264, 8)), "000c000000640010") << "an AES-256-GCM block";
  EXPECT_EQ(HybridDecrypt(message), plaintext);
  EXPECT_NE(Hybrid(plaintext), message) << "a fresh key every time";

  // openssl reads the key part: cipher position 0, 32 key bytes.
  TempFile keyPart(message.substr(4, 256));
  TempFolder folder;
  Openssl("pkeyutl -decrypt -inkey " + DataPath("rsa_key.pem") +
          " -pkeyopt rsa_padding_mode:oaep -in " + keyPart.Path() + " -out " + folder.Path() +
          "/h");
  const std::string header = ReadFile(folder.Path() + "/h");
  ASSERT_EQ(header.size(), 34u);
  EXPECT_EQ(ToHex(header.substr(0, 2)), "0020");
  // Secure and big-endian as asked.
  const util::Buffer secure =
      RSADecrypt(message.data(), message.size(), FixtureKey(), 4, true, util::LittleEndian);
  // The lengths inside the message are big-endian, yet it decrypts when little-endian is
  // requested: that argument sets the byte order of the returned buffer, not how the message is
  // read.
  EXPECT_EQ(Unread(secure), plaintext);
  EXPECT_EQ(secure.endianness, util::LittleEndian);
}

// A message whose key part holds the given header, followed by a valid block of another key.
std::string WithHeader(const std::string& header) {
  // The RSA part decrypts whatever the header says, so these cases reach the checks behind the RSA
  // step. The cut at 260 drops the old 4-byte length and 256-byte ciphertext; the block keeps its
  // own length prefix.
  const std::string valid = Hybrid("plaintext");
  return Unread(RSA::EncryptAndEnlengthen(header.data(), header.size(), FixturePublicKey(), 4)) +
         valid.substr(260);
}

TEST(RSADecrypt, DamagedMessagesGiveOneError) {
  const std::string valid = Hybrid("plaintext");
  std::string flippedKeyPart = valid;
  flippedKeyPart[100] ^= 1;
  std::string flippedBlock = valid;
  flippedBlock[valid.size() - 1] ^= 1;
  std::string longKeyPart = valid;
  longKeyPart[2] = '\x02';  // 0x200: more than there is
  std::string longBlock = valid;
  // Bytes 260 to 263 hold the block length. Nine bytes of plaintext make a block of 8 + 12 + 9 +
  // 16 = 45, so 00 00 00 2d becomes 00 7f 00 2d, far more than follows.
  longBlock[261] = '\x7f';
  const struct {
    const char* what;
    std::string message;
  } cases[] = {
      {"cipher position 6", WithHeader(std::string("\x06\x20", 2) + Pattern(32))},
      {"key length 16 for AES-256", WithHeader(std::string("\x00\x10", 2) + Pattern(16))},
      {"20 of 32 key bytes", WithHeader(std::string("\x00\x20", 2) + Pattern(20))},
      {"one byte of header", WithHeader(std::string("\x00", 1))},
      {"wrong key for the block", WithHeader(std::string("\x00\x20", 2) + Pattern(32))},
      {"bit of the RSA part", flippedKeyPart},
      {"bit of the block", flippedBlock},
      {"key part past the end", longKeyPart},
      {"block past the end", longBlock},
      {"cut inside the length", valid.substr(0, 262)},
      {"only the key part", valid.substr(0, 260)},
      {"three bytes", valid.substr(0, 3)},
  };
  // Text and code have to be the same in each case, so that the error does not tell whether the
  // RSA part, the key header or the block was at fault.
  for (const auto& c : cases) {
    const util::Exception thrown = ThrownBy([&] { HybridDecrypt(c.message); });
    EXPECT_EQ(thrown.message, UNIFORM) << c.what;
    EXPECT_EQ(thrown.errorCode, -1) << c.what;
  }
}

TEST(RSA, KeysAndArgumentsOfTheWrongKind) {
  const AsymmetricKey::SharedPtr ed = Ed25519Params(ID(), "", "").CreateKey(ID(), "", "");
  const std::string data = "data";
  // Encryption accepts just the public half and decryption just the private one, even though an
  // RSA private key contains the public numbers too.
  const std::function<void()> calls[] = {
      [&] { RSA::Encrypt(data.data(), data.size(), FixtureKey(), 4); },
      [&] {
        RSA::Decrypt(data.data(), data.size(), FixturePublicKey(), 4, false, util::BigEndian);
      },
      [&] { RSA::Encrypt(data.data(), data.size(), FixturePublicKey(), 5); },
      [&] { RSA::Encrypt(data.data(), 0, FixturePublicKey(), 4); },
      [&] { RSA::Encrypt(data.data(), data.size(), ed->GetPublicKey(ID(), "", ""), 4); },
      [&] { RSAEncrypt(data.data(), data.size(), FixtureKey(), 4); },
      [&] { RSAEncrypt(nullptr, 1, FixturePublicKey(), 4); },
      [&] { RSADecrypt(data.data(), data.size(), FixturePublicKey(), 4, false, util::BigEndian); },
      [&] { RSADecrypt(data.data(), data.size(), FixtureKey(), 0, false, util::BigEndian); },
      [&] { RSADecrypt(data.data(), 0, FixtureKey(), 4, false, util::BigEndian); },
  };
  for (const auto& call : calls) EXPECT_EQ(ThrownBy(call).errorCode, 87);
  // The hybrid key header does not fit the modulus without padding.
  EXPECT_EQ(ThrownMessage([&] {
              RSAEncrypt(data.data(), data.size(), FixturePublicKey(), 3);
            }).rfind("[0x", 0),
            0u);
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
