/*
 * Exercises AES encryption and decryption by round trips, by exact byte counts and against two
 * outside implementations. EncryptMessage and EncryptGCM turn a plaintext into a Message, which
 * DecryptMessage feeds to a decryptor holding the same key. The calls follow one order: Init,
 * associated data, Update, Final. The tag is read after the encryptor's Final but must reach the
 * decryptor before its own Final, which checks it. Rejected arguments are expected as exceptions
 * with errorCode 87, whereas a refusal by the cipher itself must carry a different code.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "CryptoTestUtil.h"
#include "ostrel/crypto/Decryptor.h"
#include "ostrel/crypto/Encryptor.h"

namespace ostrel {
namespace crypto {
namespace {

using namespace test;

// One whole message through an encryptor: the IV, the ciphertext and (AEAD) the tag.
struct Message {
  // Sized by what Init returned: 12 bytes for GCM, 16 for CBC. Init of the decryptor gets just the
  // pointer, so the length has to suit its cipher.
  std::string iv;
  std::string ciphertext;
  // Stays empty for CBC, and DecryptMessage takes that as the sign to skip SetTag.
  std::string tag;
};

// Starts with Init, so one encryptor can be used for several messages, each under a new IV. The
// tag is left empty; EncryptGCM adds it.
Message EncryptMessage(Encryptor& encryptor, const std::string& plaintext,
                       const std::string& associatedData = std::string()) {
  // Room for the longest IV in these tests, the 16 bytes of CBC. Init reports how many of them it
  // filled.
  util::ui8 iv[16];
  Message message;
  // Both arguments are evaluated before assign runs, so Init has written the IV by the time assign
  // copies it.
  message.iv.assign(reinterpret_cast<char*>(iv), encryptor.Init(iv));
  // SetAssociatedData refuses a length of 0, so a message without associated data must leave the
  // call out.
  if (!associatedData.empty()) {
    encryptor.SetAssociatedData(associatedData.data(), associatedData.size());
  }
  // The spare 32 bytes hold CBC padding, which adds 1 to 16 bytes, and keep the pointer given to
  // Final inside the string. For 100 bytes of plaintext the buffer has 132 and CBC uses 112.
  std::string out(plaintext.size() + 32, '\0');
  std::size_t length = encryptor.Update(plaintext.data(), plaintext.size(), &out[0]);
  // Final continues where Update stopped. In GCM it adds nothing, yet it still requires a pointer
  // that is not null.
  length += encryptor.Final(&out[length]);
  message.ciphertext = out.substr(0, length);
  return message;
}

// Text is returned only once Final has succeeded; a tag that does not match makes Final throw, so
// the bytes Update already produced do not reach the caller.
std::string DecryptMessage(Decryptor& decryptor, const Message& message,
                           const std::string& associatedData = std::string()) {
  decryptor.Init(message.iv.data());
  if (!associatedData.empty()) {
    decryptor.SetAssociatedData(associatedData.data(), associatedData.size());
  }
  // In GCM Update fills as many bytes as the ciphertext has, so without the extra 16 there would
  // be no room behind them for Final's pointer.
  std::string out(message.ciphertext.size() + 16, '\0');
  std::size_t length =
      decryptor.Update(message.ciphertext.data(), message.ciphertext.size(), &out[0]);
  // Has to come before Final, which compares this tag with the one computed over the data.
  if (!message.tag.empty()) decryptor.SetTag(message.tag.data(), message.tag.size());
  length += decryptor.Final(&out[length]);
  return out.substr(0, length);
}

// GetTag works here because EncryptMessage has already run Final; GCM has no finished tag before
// that.
Message EncryptGCM(Encryptor& encryptor, const std::string& plaintext,
                   const std::string& associatedData) {
  Message message = EncryptMessage(encryptor, plaintext, associatedData);
  message.tag.resize(16);
  EXPECT_EQ(encryptor.GetTag(&message.tag[0]), 16u);
  return message;
}

// AES-256 needs exactly 32 key bytes, so 16 and 33 are both refused, as are a null key and a null
// cipher. Building the object is not counted as a use.
TEST(Encryptor, KeyMustFitTheCipher) {
  EXPECT_EQ(ThrownBy([] { Encryptor(KeyOf(test::Pattern(16)), EVP_aes_256_gcm()); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([] { Decryptor(KeyOf(test::Pattern(33)), EVP_aes_256_gcm()); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([] { Encryptor(nullptr, EVP_aes_256_gcm()); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([] { Decryptor(KeyOf("k"), nullptr); }).errorCode, 87);
  Encryptor built(KeyOf(test::Pattern(32)), EVP_aes_256_gcm());
  EXPECT_EQ(built.GetStats().useCount, 0u);
}

// Two Inits in a row must give different IVs even though nothing was encrypted between them. Under
// GCM, repeating an IV with the same key exposes relations between plaintexts and lets tags be
// forged.
TEST(Encryptor, FreshIVOfTheCiphersLength) {
  const struct {
    const EVP_CIPHER* cipher;
    std::size_t keyLength;
    std::size_t ivLength;
  } cases[] = {{EVP_aes_256_gcm(), 32, 12}, {EVP_aes_192_gcm(), 24, 12},
               {EVP_aes_128_gcm(), 16, 12}, {EVP_aes_256_cbc(), 32, 16},
               {EVP_aes_192_cbc(), 24, 16}, {EVP_aes_128_cbc(), 16, 16}};
  for (const auto& c : cases) {
    Encryptor encryptor(KeyOf(test::Pattern(c.keyLength)), c.cipher);
    util::ui8 first[16];
    util::ui8 second[16];
    EXPECT_EQ(encryptor.Init(first), c.ivLength);
    EXPECT_EQ(encryptor.Init(second), c.ivLength);
    // Compares just the bytes Init wrote: with GCM the last 4 of each 16-byte buffer are
    // uninitialized.
    EXPECT_NE(std::string(reinterpret_cast<char*>(first), c.ivLength),
              std::string(reinterpret_cast<char*>(second), c.ivLength));
  }
}

// Update emits whole blocks only: of 100 bytes, 6 blocks or 96 bytes come out and 4 wait. Final
// pads those 4 to one block of 16. Each of the two calls counts as a use with its output size,
// giving minimum 16, maximum 96 and total 112, while Init is not counted.
TEST(Encryptor, CBCCountsAndStatistics) {
  Encryptor encryptor(KeyOf(test::Pattern(16)), EVP_aes_128_cbc());
  util::ui8 iv[16];
  encryptor.Init(iv);
  const std::string plaintext = test::Pattern(100);
  util::ui8 out[128];
  EXPECT_EQ(encryptor.Update(plaintext.data(), plaintext.size(), out), 96u);
  EXPECT_EQ(encryptor.Final(out + 96), 16u);
  const Stats& stats = encryptor.GetStats();
  EXPECT_EQ(stats.useCount, 2u);
  EXPECT_EQ(stats.minByteCount, 16u);
  EXPECT_EQ(stats.maxByteCount, 96u);
  EXPECT_EQ(stats.totalByteCount, 112u);
  // There is no tag to read from CBC.
  util::ui8 tag[16];
  // The pointer is valid, so the error must come from the cipher and not from the argument check.
  EXPECT_NE(ThrownBy([&] { encryptor.GetTag(tag); }).errorCode, 87);
  encryptor.ResetStats();
  EXPECT_EQ(encryptor.GetStats().totalByteCount, 0u);
}

// GCM does not pad, so 5 bytes stay 5. Update (5 bytes) and Final (0 bytes) make the two uses;
// Init and GetTag add none.
TEST(Encryptor, GCMCountsAndTag) {
  Encryptor encryptor(KeyOf(test::Pattern(32)), EVP_aes_256_gcm());
  const Message message = EncryptGCM(encryptor, "hello", "");
  EXPECT_EQ(message.ciphertext.size(), 5u);
  EXPECT_EQ(encryptor.GetStats().useCount, 2u);
  EXPECT_EQ(encryptor.GetStats().minByteCount, 0u) << "Final writes nothing";
  EXPECT_EQ(encryptor.GetStats().maxByteCount, 5u);
}

TEST(Decryptor, TagDecidesAtFinal) {
  const SymmetricKey::SharedPtr key = KeyOf(test::Pattern(16));
  Encryptor encryptor(key, EVP_aes_128_gcm());
  Decryptor decryptor(key, EVP_aes_128_gcm());
  const std::string plaintext = test::Pattern(70);
  const Message message = EncryptGCM(encryptor, plaintext, "header");
  EXPECT_EQ(DecryptMessage(decryptor, message, "header"), plaintext);
  // Flips one bit in each of the 16 tag bytes in turn, which shows that the comparison covers the
  // whole tag. The length is still right, so SetTag accepts it and the failure comes from Final.
  for (std::size_t i = 0; i < 16; ++i) {
    Message changed = message;
    changed.tag[i] ^= 0x04;
    const util::Exception error = ThrownBy([&] { DecryptMessage(decryptor, changed, "header"); });
    EXPECT_NE(error.errorCode, 87) << i;
  }
  // Ciphertext and tag are untouched here; different associated data alone must make the check
  // fail.
  EXPECT_NE(ThrownBy([&] { DecryptMessage(decryptor, message, "other"); }).errorCode, 87);
  // DecryptMessage begins with Init, which has to clear whatever the failed messages left behind.
  EXPECT_EQ(DecryptMessage(decryptor, message, "header"), plaintext) << "usable after failures";
}

// GCM as such allows shorter tags, but a shorter tag is easier to hit by chance: one byte is
// matched by 1 guess in 256. Hence everything but 16 bytes is refused.
TEST(Decryptor, OnlyWholeTagsAreAccepted) {
  Decryptor decryptor(KeyOf(test::Pattern(16)), EVP_aes_128_gcm());
  const std::string iv(12, 'i');
  decryptor.Init(iv.data());
  const std::string tag(16, 't');
  for (const std::size_t length : {0, 1, 4, 12, 15, 17}) {
    EXPECT_EQ(ThrownBy([&] { decryptor.SetTag(tag.data(), length); }).errorCode, 87) << length;
  }
  EXPECT_EQ(ThrownBy([&] { decryptor.SetTag(nullptr, 16); }).errorCode, 87);
  // Success means that the tag was taken, not that it matches; nothing has been decrypted yet.
  EXPECT_TRUE(decryptor.SetTag(tag.data(), 16));
}

TEST(Encryptor, InvalidArguments) {
  Encryptor encryptor(KeyOf(test::Pattern(16)), EVP_aes_128_gcm());
  util::ui8 buffer[64];
  EXPECT_EQ(ThrownBy([&] { encryptor.Init(nullptr); }).errorCode, 87);
  // A valid Init comes first so that the calls below fail because of their own arguments and not
  // for want of an IV.
  encryptor.Init(buffer);
  EXPECT_EQ(ThrownBy([&] { encryptor.SetAssociatedData(buffer, 0); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { encryptor.SetAssociatedData(nullptr, 4); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { encryptor.Update(buffer, 0, buffer); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { encryptor.Update(nullptr, 4, buffer); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { encryptor.Update(buffer, 4, nullptr); }).errorCode, 87);
  // Null is refused although Final would write no bytes in GCM.
  EXPECT_EQ(ThrownBy([&] { encryptor.Final(nullptr); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { encryptor.GetTag(nullptr); }).errorCode, 87);
  Decryptor decryptor(KeyOf(test::Pattern(16)), EVP_aes_128_gcm());
  EXPECT_EQ(ThrownBy([&] { decryptor.Init(nullptr); }).errorCode, 87);
}

TEST(Stats, XMLForm) {
  Stats stats;
  // Before any update the minimum prints as 0. Attributes line up under the first one: "<Stats "
  // is 7 characters wide, hence 7 spaces.
  EXPECT_EQ(stats.ToXMLString(0, "Stats"),
            "<Stats UseCount = \"0\"\n"
            "       MinByteCount = \"0\"\n"
            "       MaxByteCount = \"0\"\n"
            "       TotalByteCount = \"0\"/>\n");
  stats.Update(7);
  stats.Update(3);
  stats.Update(9);
  // The minimum is 3, so the initial 0 must not count as a value seen; the total is 7 + 3 + 9 =
  // 19. Level 1 indents by 2 spaces, and with "<E " the attributes start after 5.
  EXPECT_EQ(stats.ToXMLString(1, "E"),
            "  <E UseCount = \"3\"\n"
            "     MinByteCount = \"3\"\n"
            "     MaxByteCount = \"9\"\n"
            "     TotalByteCount = \"19\"/>\n");
  EXPECT_EQ(ThrownBy([&] { stats.ToXMLString(0, nullptr); }).errorCode, 87);
}

// AES-GCM against Python's cryptography package, in both directions.
TEST(Encryptor, GCMInteroperatesWithPythonCryptography) {
  for (const std::size_t keyLength : {16, 24, 32}) {
    const std::string key = test::Pattern(keyLength, 11);
    const EVP_CIPHER* cipher = keyLength == 16   ? EVP_aes_128_gcm()
                               : keyLength == 24 ? EVP_aes_192_gcm()
                                                 : EVP_aes_256_gcm();
    for (const std::string& associatedData : {std::string(), std::string("associated data")}) {
      // Gives 1016, 1024 and 1032 bytes, so the text ends on a 16-byte block boundary for the
      // middle key size only.
      const std::string plaintext = test::Pattern(1000 + keyLength, 3);
      Encryptor encryptor(KeyOf(key), cipher);
      const Message ours = EncryptGCM(encryptor, plaintext, associatedData);
      // None is how AESGCM is told that there is no associated data, matching the skipped
      // SetAssociatedData call.
      const std::string aad =
          associatedData.empty() ? "None" : "bytes.fromhex(\"" + ToHex(associatedData) + "\")";
      // The first print decrypts our message, the second encrypts the same plaintext under the
      // same IV. AESGCM expects the tag appended to the ciphertext, so the two are joined before
      // conversion to hex.
      const std::string script =
          "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
          "g = AESGCM(bytes.fromhex(\"" +
          ToHex(key) +
          "\"))\n"
          "print(g.decrypt(bytes.fromhex(\"" +
          ToHex(ours.iv) + "\"), bytes.fromhex(\"" + ToHex(ours.ciphertext + ours.tag) + "\"), " +
          aad +
          ").hex())\n"
          "print(g.encrypt(bytes.fromhex(\"" +
          ToHex(ours.iv) + "\"), bytes.fromhex(\"" + ToHex(plaintext) + "\"), " + aad + ").hex())";
      const std::string out = test::Python(script);
      // Splits the two printed results: our decrypted text before the newline, Python's ciphertext
      // after it.
      const std::size_t line = out.find('\n');
      EXPECT_EQ(out.substr(0, line), ToHex(plaintext)) << keyLength;
      const std::string theirs = FromHex(HexOutput(out.substr(line + 1)));
      // The last 16 bytes are the tag. For a 16-byte key that splits 1032 bytes into 1016 of
      // ciphertext and 16 of tag.
      Message message{ours.iv, theirs.substr(0, theirs.size() - 16),
                      theirs.substr(theirs.size() - 16)};
      Decryptor decryptor(KeyOf(key), cipher);
      EXPECT_EQ(DecryptMessage(decryptor, message, associatedData), plaintext) << keyLength;
    }
  }
}

// AES-CBC against "openssl enc", in both directions.
TEST(Encryptor, CBCInteroperatesWithOpenSSLEnc) {
  const struct {
    const EVP_CIPHER* cipher;
    const char* name;
    std::size_t keyLength;
  } cases[] = {{EVP_aes_128_cbc(), "aes-128-cbc", 16},
               {EVP_aes_192_cbc(), "aes-192-cbc", 24},
               {EVP_aes_256_cbc(), "aes-256-cbc", 32}};
  for (const auto& c : cases) {
    // Sizes around the block edge. Padding is added even to whole blocks, so 15 bytes become 16,
    // 16 become 32 and 4096 become 4112.
    for (const std::size_t size : {1, 15, 16, 17, 4096}) {
      const std::string key = test::Pattern(c.keyLength, 5);
      const std::string plaintext = test::Pattern(size, 6);
      Encryptor encryptor(KeyOf(key), c.cipher);
      const Message ours = EncryptMessage(encryptor, plaintext);
      // -K and -iv pass the raw key and IV, so the tool derives nothing from a password. The
      // string ends in "-in " so that a file path can follow, and it serves both directions.
      const std::string options =
          std::string(" -") + c.name + " -K " + ToHex(key) + " -iv " + ToHex(ours.iv) + " -in ";
      util::test::TempFile plainFile(plaintext);
      // With key, IV and padding all equal, CBC is deterministic, so the two ciphertexts must
      // agree byte for byte.
      EXPECT_EQ(ToHex(Tool("openssl enc" + options + plainFile.Path())), ToHex(ours.ciphertext))
          << c.name << " " << size;
      util::test::TempFile cipherFile(ours.ciphertext);
      EXPECT_EQ(Tool("openssl enc -d" + options + cipherFile.Path()), plaintext);
      Decryptor decryptor(KeyOf(key), c.cipher);
      EXPECT_EQ(DecryptMessage(decryptor, ours), plaintext);
    }
  }
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
