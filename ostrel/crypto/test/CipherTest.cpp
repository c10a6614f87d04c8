/*
 * Tests authenticated encryption with AES in GCM and CBC mode. A block is an 8-byte header, the
 * IV, the ciphertext and a tag or MAC, and most tests build one with EncryptBlock and then read
 * it, alter it or forge its header. Three kinds of failure are kept apart: refused arguments give
 * code 87, bad layouts give INVALID_BLOCK, and failed authentication gives MAC_FAILED for CBC or
 * an OpenSSL error for GCM. The last test exchanges blocks with a Python script that implements
 * the format independently.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "CryptoTestUtil.h"
#include "ostrel/crypto/Cipher.h"
#include "ostrel/util/SecureAllocator.h"

namespace ostrel {
namespace crypto {
namespace {

using namespace test;

// Compared in full with the thrown message, so the text must stay identical to the library's,
// spelling included.
const char MAC_FAILED[] = "Ciphertext failed mac verifacion.";
const char INVALID_BLOCK[] = "Invalid ciphertext block.";

// Empty associated data is passed as a null pointer, because Encrypt refuses a non-null pointer
// with length 0.
std::string EncryptBlock(Cipher& cipher, const std::string& plaintext,
                         const std::string& associatedData = std::string()) {
  return Unread(cipher.Encrypt(plaintext.data(), plaintext.size(),
                               associatedData.empty() ? nullptr : associatedData.data(),
                               associatedData.size()));
}

// The counterpart of EncryptBlock. The same associated data must be given to both, and the result
// comes from an ordinary buffer, not a secure one.
std::string DecryptBlock(Cipher& cipher, const std::string& block,
                         const std::string& associatedData = std::string()) {
  return Unread(cipher.Decrypt(block.data(), block.size(),
                               associatedData.empty() ? nullptr : associatedData.data(),
                               associatedData.size(), false, util::BigEndian));
}

// A cipher of the table with a fresh key of its length.
struct CipherSetup {
  const char* name;
  const EVP_CIPHER* cipher;
  // CBC needs a digest for its MAC. GCM brings its own tag, so null is accepted there.
  const EVP_MD* md;
  // In bytes; it has to match the cipher, or the constructor refuses the key.
  std::size_t keyLength;
};
// One GCM row carries a digest to show that it is accepted and does no harm to the round trip.
const CipherSetup SETUPS[] = {
    {"AES-256-GCM", EVP_aes_256_gcm(), nullptr, 32},
    {"AES-192-GCM", EVP_aes_192_gcm(), EVP_sha384(), 24},
    {"AES-128-GCM", EVP_aes_128_gcm(), nullptr, 16},
    {"AES-256-CBC/SHA2-512", EVP_aes_256_cbc(), EVP_sha512(), 32},
    {"AES-192-CBC/SHA2-384", EVP_aes_192_cbc(), EVP_sha384(), 24},
    {"AES-128-CBC/SHA2-256", EVP_aes_128_cbc(), EVP_sha256(), 16},
};

// The header holds the IV length in 2 bytes, the ciphertext length in 4 and the MAC length in 2,
// all big endian. GCM does not pad: 5 bytes give 8 + 12 + 5 + 16 = 41. CBC always pads: 5 bytes
// become 16, giving 8 + 16 + 16 + 32 = 72, and 16 bytes become 32, giving 88. The last row shows
// that a digest passed with GCM leaves the 16-byte tag as it is.
TEST(Cipher, BlockLayouts) {
  const struct {
    const EVP_CIPHER* cipher;
    const EVP_MD* md;
    std::size_t keyLength;
    std::size_t plaintextLength;
    std::size_t blockLength;
    // The expected 8 header bytes in hex, for example IV length 000c, ciphertext length 00000005,
    // tag length 0010.
    const char* header;
  } cases[] = {
      {EVP_aes_256_gcm(), nullptr, 32, 5, 41, "000c000000050010"},
      {EVP_aes_128_cbc(), EVP_sha256(), 16, 5, 72, "0010000000100020"},
      {EVP_aes_128_cbc(), EVP_sha256(), 16, 16, 88, "0010000000200020"},
      {EVP_aes_256_cbc(), EVP_sha512(), 32, 100, 200, "0010000000700040"},
      {EVP_aes_192_gcm(), EVP_sha256(), 24, 1000, 1036, "000c000003e80010"},
  };
  for (const auto& c : cases) {
    Cipher cipher(KeyOf(test::Pattern(c.keyLength)), c.cipher, c.md);
    const std::string block = EncryptBlock(cipher, test::Pattern(c.plaintextLength));
    EXPECT_EQ(block.size(), c.blockLength);
    EXPECT_EQ(ToHex(block.substr(0, 8)), c.header);
  }
}

TEST(Cipher, WrappedForms) {
  const SymmetricKey::SharedPtr key = KeyOf(test::Pattern(32));
  Cipher cipher(key, EVP_aes_256_gcm(), nullptr);
  const std::string plaintext = "hello";

  const util::Buffer prefixed = cipher.EncryptAndEnlengthen(plaintext.data(), 5, nullptr, 0);
  // 4 bytes of length prefix and a block of 41 bytes.
  EXPECT_EQ(prefixed.writeOffset, 45u);
  // The buffer is allocated for the largest possible result, so its length exceeds what was
  // written.
  EXPECT_EQ(prefixed.length, Cipher::GetMaxBufferLength(5));
  // The prefix is big endian and counts the block without itself: 0x29 = 41.
  EXPECT_EQ(ToHex(Unread(prefixed).substr(0, 4)), "00000029");
  EXPECT_EQ(DecryptBlock(cipher, Unread(prefixed).substr(4)), plaintext);

  const std::string framed = Unread(cipher.EncryptAndFrame(plaintext.data(), 5, nullptr, 0));
  // 32 bytes identifying the key, the 4-byte length and the 41-byte block.
  EXPECT_EQ(framed.size(), 77u);
  EXPECT_EQ(framed.substr(0, 32),
            std::string(reinterpret_cast<const char*>(key->GetID().data), 32));
  EXPECT_EQ(ToHex(framed.substr(32, 4)), "00000029");
  // The block starts behind the key's 32 bytes and the 4-byte length, at 36.
  EXPECT_EQ(DecryptBlock(cipher, framed.substr(36)), plaintext);

  // The overloads that write into the caller's memory return the number of bytes written. Each
  // call starts again at the front, so only the frame of the last one is left to decrypt.
  std::string room(Cipher::GetMaxBufferLength(5), '\0');
  EXPECT_EQ(cipher.Encrypt(plaintext.data(), 5, nullptr, 0, &room[0]), 41u);
  EXPECT_EQ(cipher.EncryptAndEnlengthen(plaintext.data(), 5, nullptr, 0, &room[0]), 45u);
  EXPECT_EQ(cipher.EncryptAndFrame(plaintext.data(), 5, nullptr, 0, &room[0]), 77u);
  EXPECT_EQ(DecryptBlock(cipher, room.substr(36, 41)), plaintext);
}

TEST(Cipher, EveryCipherRoundTripsWithFreshIVs) {
  for (const CipherSetup& s : SETUPS) {
    Cipher cipher(KeyOf(test::Pattern(s.keyLength)), s.cipher, s.md);
    // These sizes lie on both sides of the 16-byte AES block, where CBC padding changes its
    // length: 15 pads to 16, but 16 pads to 32.
    for (const std::size_t size : {1, 15, 16, 17, 1000}) {
      const std::string plaintext = test::Pattern(size, 2);
      const std::string first = EncryptBlock(cipher, plaintext);
      const std::string second = EncryptBlock(cipher, plaintext);
      // Same key and plaintext must still give different blocks, since each encryption draws a new
      // IV.
      EXPECT_NE(first, second) << s.name;
      EXPECT_EQ(DecryptBlock(cipher, first), plaintext) << s.name << " " << size;
      EXPECT_EQ(DecryptBlock(cipher, second), plaintext) << s.name << " " << size;
    }
  }
}

TEST(Cipher, SameKeyAndDigestGiveTheSameMACs) {
  const SymmetricKey::SharedPtr key = KeyOf(test::Pattern(32));
  Cipher writer(key, EVP_aes_256_cbc(), EVP_sha256());
  // A separate key object with equal bytes, which shows that the MAC key depends on the key's
  // bytes and the digest, not on the object.
  Cipher reader(KeyOf(test::KeyBytes(*key)), EVP_aes_256_cbc(), EVP_sha256());
  EXPECT_EQ(DecryptBlock(reader, EncryptBlock(writer, "across objects")), "across objects");
  Cipher otherDigest(key, EVP_aes_256_cbc(), EVP_sha512());
  // The MAC length in the header is compared with the digest before any MAC is computed, so the
  // error is about the layout and not a failed MAC.
  EXPECT_EQ(ThrownMessage([&] { DecryptBlock(otherDigest, EncryptBlock(writer, "x")); }),
            INVALID_BLOCK)
      << "a 32-byte MAC where 64 are expected";
}

TEST(Cipher, EveryChangedByteOfACBCBlockFailsItsMAC) {
  Cipher cipher(KeyOf(test::Pattern(16)), EVP_aes_128_cbc(), EVP_sha256());
  const std::string block = EncryptBlock(cipher, "attack at dawn!!");
  // Starts behind the 8 header bytes, whose changes are refused as a bad layout instead. The loop
  // covers the IV, both ciphertext blocks and the MAC.
  for (std::size_t i = 8; i < block.size(); ++i) {
    std::string changed = block;
    changed[i] ^= 0x20;
    // The filler makes any write visible. The MAC is checked before decryption begins, so a
    // failure must leave the output as it was.
    std::string out(block.size(), '\x55');
    EXPECT_EQ(
        ThrownMessage([&] { cipher.Decrypt(changed.data(), changed.size(), nullptr, 0, &out[0]); }),
        MAC_FAILED)
        << i;
    EXPECT_EQ(out, std::string(block.size(), '\x55')) << "nothing written";
  }
}

TEST(Cipher, ChangedGCMBlocksAndOtherAssociatedDataFailTheTag) {
  Cipher cipher(KeyOf(test::Pattern(32)), EVP_aes_256_gcm(), nullptr);
  const std::string plaintext = "the plaintext must not leak";
  const std::string block = EncryptBlock(cipher, plaintext, "context");
  // The header is left out here too, so every change reaches the tag check.
  for (std::size_t i = 8; i < block.size(); ++i) {
    std::string changed = block;
    changed[i] ^= 0x01;
    std::string out(block.size(), '\0');
    const util::Exception error =
        ThrownBy([&] { cipher.Decrypt(changed.data(), changed.size(), "context", 7, &out[0]); });
    // A failed tag comes from OpenSSL, so it has neither the code of a refused argument nor the
    // MAC_FAILED text; its message starts with a bracket.
    EXPECT_NE(error.errorCode, 87) << i;
    EXPECT_EQ(error.message.front(), '[') << i;
    // GCM decrypts before the tag can be checked. When only a tag byte was changed the decrypted
    // text is correct, so the output has to be wiped on failure or the caller would hold it.
    EXPECT_EQ(out.find("plaintext"), std::string::npos) << "unauthenticated bytes wiped, " << i;
  }
  // Associated data is authenticated though not stored in the block: a change of case or leaving
  // it out must fail.
  EXPECT_NE(ThrownBy([&] { DecryptBlock(cipher, block, "Context"); }).errorCode, 87);
  EXPECT_NE(ThrownBy([&] { DecryptBlock(cipher, block); }).errorCode, 87);
  EXPECT_EQ(DecryptBlock(cipher, block, "context"), plaintext) << "usable after failures";
}

// Headers that lie about their lengths are refused before anything behind them is read.
TEST(Cipher, ForgedHeadersAreRefused) {
  // One cipher of each mode, because the permitted IV and MAC lengths differ: 12 and 16 for GCM,
  // 16 and the digest's 32 for this CBC cipher.
  Cipher gcm(KeyOf(test::Pattern(16)), EVP_aes_128_gcm(), nullptr);
  Cipher cbc(KeyOf(test::Pattern(16)), EVP_aes_128_cbc(), EVP_sha256());
  // The real header is cut off so that a forged one can take its place before otherwise genuine
  // bytes.
  const std::string gcmBody = EncryptBlock(gcm, test::Pattern(40)).substr(8);  // 12 + 40 + 16
  const std::string cbcBody = EncryptBlock(cbc, test::Pattern(40)).substr(8);  // 16 + 48 + 32
  // Several rows have lengths that add up, so that only the check of a single field can refuse
  // them. The first drops 15 of the 68 body bytes and leaves 53 = 12 + 40 + 1, which fits its
  // header exactly, yet a 1-byte tag must not be accepted. The row with ciphertext length ffffffff
  // has a sum that would wrap in 32 bits.
  const struct {
    Cipher* cipher;
    const char* header;
    const std::string* body;
    std::size_t cut;  // bytes dropped from the end
    std::string extra;
  } cases[] = {
      {&gcm, "000c000000280001", &gcmBody, 15, ""},  // a 1-byte tag
      {&gcm, "000c000000370001", &gcmBody, 0, ""},   // the same bytes, tag 1, longer body
      {&gcm, "000c00000028000f", &gcmBody, 1, ""},
      {&gcm, "000c000000280011", &gcmBody, 0, "x"},
      {&gcm, "000c000000280000", &gcmBody, 16, ""},
      {&gcm, "000b000000290010", &gcmBody, 0, ""},  // IV 11
      {&gcm, "0010000000240010", &gcmBody, 0, ""},  // IV 16
      {&gcm, "000000000034 0010", &gcmBody, 0, ""},
      {&gcm, "000c000000000010", &gcmBody, 40, ""},  // empty ciphertext
      {&gcm, "000c000000290010", &gcmBody, 0, ""},   // one byte past the block
      {&gcm, "000c000000270010", &gcmBody, 0, ""},   // a stray byte at the end
      {&gcm, "000c000000280010", &gcmBody, 0, "x"},
      {&gcm, "000cffffffff0010", &gcmBody, 0, ""},
      {&gcm, "ffffffffffffffff", &gcmBody, 0, ""},
      {&cbc, "0010000000300010", &cbcBody, 16, ""},  // a MAC shorter than the digest
      {&cbc, "0010000000300040", &cbcBody, 0, std::string(32, 'm')},
      {&cbc, "000c000000340020", &cbcBody, 0, ""},
      {&cbc, "0010000000310020", &cbcBody, 0, ""},
  };
  for (const auto& c : cases) {
    std::string header = c.header;
    // Headers may be written with a space for readability; it is removed before the hex is
    // decoded.
    header.erase(std::remove(header.begin(), header.end(), ' '), header.end());
    const std::string block = FromHex(header) + c.body->substr(0, c.body->size() - c.cut) + c.extra;
    // All forgeries give the same message, whichever field is wrong.
    EXPECT_EQ(ThrownMessage([&] { DecryptBlock(*c.cipher, block); }), INVALID_BLOCK) << c.header;
  }
  // Shorter than a header: the reader's own error, never a read past the end.
  for (std::size_t length = 1; length < Cipher::HEADER_LENGTH; ++length) {
    const util::Exception error =
        ThrownBy([&] { DecryptBlock(gcm, EncryptBlock(gcm, "x").substr(0, length)); });
    // Code -1 sets a truncated header apart both from a refused argument and from a header that
    // was read and found wrong.
    EXPECT_EQ(error.errorCode, -1) << length;
    EXPECT_NE(error.message, INVALID_BLOCK);
  }
}

TEST(Cipher, AssociatedDataRules) {
  Cipher cbc(KeyOf(test::Pattern(16)), EVP_aes_128_cbc(), EVP_sha256());
  util::ui8 out[256];
  // CBC blocks do not support associated data. Either a pointer or a length alone is enough for a
  // refusal, as the calls below show.
  EXPECT_EQ(ThrownBy([&] { cbc.Encrypt("x", 1, "ad", 2, out); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { cbc.Encrypt("x", 1, nullptr, 2, out); }).errorCode, 87);
  const std::string block = EncryptBlock(cbc, "x");
  EXPECT_EQ(ThrownBy([&] { cbc.Decrypt(block.data(), block.size(), "ad", 2, out); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { cbc.Decrypt(block.data(), block.size(), "ad", 0, out); }).errorCode, 87);

  Cipher gcm(KeyOf(test::Pattern(16)), EVP_aes_128_gcm(), nullptr);
  // For GCM the two directions differ: Encrypt refuses a non-null pointer with length 0, while
  // Decrypt treats it as no associated data.
  EXPECT_EQ(ThrownBy([&] { gcm.Encrypt("x", 1, "ad", 0, out); }).errorCode, 87);
  const std::string gcmBlock = EncryptBlock(gcm, "x");
  EXPECT_EQ(gcm.Decrypt(gcmBlock.data(), gcmBlock.size(), "ad", 0, out), 1u)
      << "empty associated data is no associated data";
}

TEST(Cipher, SizesAndArguments) {
  // The room reserved beyond the plaintext is 156 bytes, enough for any cipher and wrapped form
  // tested here.
  EXPECT_EQ(Cipher::GetMaxBufferLength(0), 156u);
  // The inverse calculation: 157 - 156 leaves 1 byte. Buffers smaller than the overhead give 0 and
  // must not wrap round to a huge unsigned value.
  EXPECT_EQ(Cipher::GetMaxPlaintextLength(156), 0u);
  EXPECT_EQ(Cipher::GetMaxPlaintextLength(157), 1u);
  EXPECT_EQ(Cipher::GetMaxPlaintextLength(3), 0u);

  // CBC without a digest would have no MAC, so the constructor refuses it. The calls after it try
  // a key of the wrong length, a null key and a null cipher.
  EXPECT_EQ(
      ThrownBy([] { Cipher(KeyOf(test::Pattern(16)), EVP_aes_128_cbc(), nullptr); }).errorCode, 87);
  EXPECT_EQ(
      ThrownBy([] { Cipher(KeyOf(test::Pattern(24)), EVP_aes_128_gcm(), nullptr); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([] { Cipher(nullptr, EVP_aes_128_gcm(), nullptr); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([] { Cipher(KeyOf(test::Pattern(16)), nullptr, EVP_sha256()); }).errorCode,
            87);

  Cipher cipher(KeyOf(test::Pattern(16)), EVP_aes_128_gcm(), nullptr);
  util::ui8 out[256];
  // An empty plaintext is refused, so no valid block has an empty ciphertext.
  EXPECT_EQ(ThrownBy([&] { cipher.Encrypt("x", 0, nullptr, 0, out); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { cipher.Encrypt(nullptr, 1, nullptr, 0, out); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { cipher.Encrypt("x", 1, nullptr, 0, nullptr); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { cipher.EncryptAndFrame("x", 1, nullptr, 0, nullptr); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { cipher.EncryptAndEnlengthen("x", 0, nullptr, 0); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] {
              // The length must be refused before any byte is read, as the literal behind it is
              // far shorter than claimed.
              cipher.Encrypt("x", Cipher::MAX_PLAINTEXT_LENGTH + 1, nullptr, 0, out);
            }).errorCode,
            87);
  // Here 8 is the length of a bare header, so only the null pointer is at fault.
  EXPECT_EQ(ThrownBy([&] { cipher.Decrypt(nullptr, 8, nullptr, 0, out); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { cipher.Decrypt(out, 0, nullptr, 0, out); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { cipher.Decrypt(out, 8, nullptr, 0, nullptr); }).errorCode, 87);
}

TEST(Cipher, DecryptedBuffers) {
  Cipher cipher(KeyOf(test::Pattern(16)), EVP_aes_128_gcm(), nullptr);
  const std::string block = EncryptBlock(cipher, "secret");
  // The flag selects the secure allocator, and the last argument sets the byte order of the
  // returned buffer for later reads; neither affects decryption.
  const util::Buffer secure =
      cipher.Decrypt(block.data(), block.size(), nullptr, 0, true, util::LittleEndian);
  EXPECT_EQ(Unread(secure), "secret");
  // The buffer is allocated at the size of the block, which the plaintext can never exceed. Only
  // the 6 decrypted bytes count as written.
  EXPECT_EQ(secure.length, block.size());
  EXPECT_EQ(secure.endianness, util::LittleEndian);
  EXPECT_EQ(secure.allocator, &util::SecureAllocator::Instance());
  const util::Buffer plain =
      cipher.Decrypt(block.data(), block.size(), nullptr, 0, false, util::BigEndian);
  EXPECT_EQ(plain.endianness, util::BigEndian);
  EXPECT_NE(plain.allocator, &util::SecureAllocator::Instance());
  // Encrypt has no byte order argument; its buffers are big endian, like the block header.
  const util::Buffer encrypted = cipher.Encrypt("secret", 6, nullptr, 0);
  EXPECT_EQ(encrypted.endianness, util::BigEndian);
}

// The block layout as another implementation reads and writes it: Python's cryptography with
// its own AES-GCM, AES-CBC and HMAC.
const char PYTHON_BLOCKS[] = R"(
import hashlib, hmac, struct, sys
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
mode, key, block, plaintext, aad = sys.argv[1], *[bytes.fromhex(a) for a in sys.argv[2:6]]
digest = {"none": None, "sha256": hashlib.sha256, "sha384": hashlib.sha384, "sha512": hashlib.sha512}[sys.argv[6]]
iv_len, ct_len, mac_len = struct.unpack(">HIH", block[:8])
iv, ct, tag = block[8:8 + iv_len], block[8 + iv_len:8 + iv_len + ct_len], block[8 + iv_len + ct_len:]
assert len(tag) == mac_len and 8 + iv_len + ct_len + mac_len == len(block)
if mode == "gcm":
    print(AESGCM(key).decrypt(iv, ct + tag, aad or None).hex())
    iv = bytes(range(12))
    out = AESGCM(key).encrypt(iv, plaintext, aad or None)
    print((struct.pack(">HIH", 12, len(out) - 16, 16) + iv + out).hex())
else:
    mac_key = digest(key).digest()
    assert hmac.compare_digest(hmac.new(mac_key, iv + ct, digest).digest(), tag)
    d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    u = padding.PKCS7(128).unpadder()
    print((u.update(d.update(ct) + d.finalize()) + u.finalize()).hex())
    iv = bytes(range(16))
    p = padding.PKCS7(128).padder()
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    out = e.update(p.update(plaintext) + p.finalize()) + e.finalize()
    mac = hmac.new(mac_key, iv + out, digest).digest()
    print((struct.pack(">HIH", 16, len(out), len(mac)) + iv + out + mac).hex())
)";

// Checks both directions: the script decrypts a block made here, then makes one of its own for
// Cipher to decrypt. It authenticates the IV and ciphertext with HMAC for CBC, so a change to the
// MAC input, key derivation or header layout must be made in both places.
TEST(Cipher, BlocksInteroperateWithPythonCryptography) {
  // Must outlive the loop, which runs the script once per case.
  util::test::TempFile script(PYTHON_BLOCKS);
  const struct {
    const char* mode;
    const EVP_CIPHER* cipher;
    const EVP_MD* md;
    // The script's own name for the digest; it has to name the same one as md.
    const char* digest;
    std::size_t keyLength;
    const char* associatedData;
  } cases[] = {
      {"gcm", EVP_aes_256_gcm(), nullptr, "none", 32, ""},
      {"gcm", EVP_aes_128_gcm(), nullptr, "none", 16, "associated"},
      {"cbc", EVP_aes_128_cbc(), EVP_sha256(), "sha256", 16, ""},
      {"cbc", EVP_aes_192_cbc(), EVP_sha384(), "sha384", 24, ""},
      {"cbc", EVP_aes_256_cbc(), EVP_sha512(), "sha512", 32, ""},
  };
  for (const auto& c : cases) {
    // The HMAC key of a cipher is the digest of its key when the digest is at least as long.
    const std::string key = test::Pattern(c.keyLength, 8);
    Cipher cipher(KeyOf(key), c.cipher, c.md);
    // 333 is not a multiple of 16, so the CBC cases include real padding, up to 336 bytes.
    const std::string plaintext = test::Pattern(333, 9);
    const std::string block = EncryptBlock(cipher, plaintext, c.associatedData);
    // The associated data is quoted because it can be empty. Without quotes the shell would drop
    // it, and the digest name would move into its place.
    const std::string out = test::Tool(
        std::string("python3 ") + script.Path() + " " + c.mode + " " + ToHex(key) + " " +
        ToHex(block) + " " + ToHex(plaintext) + " '" + ToHex(c.associatedData) + "' " + c.digest);
    // The script prints two lines: the plaintext it recovered, then its own block, both in hex.
    const std::size_t line = out.find('\n');
    EXPECT_EQ(out.substr(0, line), ToHex(plaintext)) << c.mode << " " << c.keyLength;
    const std::string theirs = FromHex(HexOutput(out.substr(line + 1)));
    // The script uses a fixed IV, which works because Decrypt takes the IV from the block.
    EXPECT_EQ(DecryptBlock(cipher, theirs, c.associatedData), plaintext)
        << c.mode << " " << c.keyLength;
  }
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
