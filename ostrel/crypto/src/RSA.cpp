/*
 * Makes RSA keys, encrypts and decrypts short data with them directly, and handles longer data by
 * a hybrid scheme. The pointer forms do the work and return the bytes written; the Buffer forms
 * allocate the room, call them and advance the write offset by that count. RSAEncrypt puts a
 * cipher index, a key length and a fresh symmetric key under RSA and the data under that key,
 * giving a 4-byte length, the RSA block and the block cipher's own length-prefixed output.
 * RSADecrypt walks that layout in the same order.
 */
#include "ostrel/crypto/RSA.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>

#include "ostrel/crypto/Cipher.h"
#include "ostrel/crypto/CipherSuite.h"
#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLAsymmetricKey.h"
#include "ostrel/crypto/OpenSSLException.h"
#include "ostrel/crypto/OpenSSLInit.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/crypto/SymmetricKey.h"
#include "ostrel/util/DefaultAllocator.h"
#include "ostrel/util/SecureAllocator.h"

namespace ostrel {
namespace crypto {
namespace {

constexpr std::size_t LENGTH_PREFIX = 4;
constexpr std::size_t FRAME_HEADER = ID::SIZE + LENGTH_PREFIX;

// Empties OpenSSL's error queue, so that a failed decryption leaves no stale entry for a later
// check to report. The message is the same for a padding failure, a bad length or an unknown
// cipher.
[[noreturn]] void ThrowDecryptionError() {
  ERR_clear_error();
  OSTREL_UTIL_THROW_MESSAGE("Unable to decrypt the ciphertext.");
}

bool IsPadding(util::i32 padding) { return padding >= 1 && padding <= 4; }

// OpenSSL's key of a private (or public, as wanted) RSA OpenSSLAsymmetricKey; 87 otherwise.
EVP_PKEY* RSAKeyOf(const AsymmetricKey::SharedPtr& key, bool wantPrivate) {
  // The null test must come first, because the terms after it dereference the key.
  OSTREL_CRYPTO_CHECK_ARGUMENT(key && key->IsPrivate() == wantPrivate &&
                               key->GetKeyType() == KeyType::RSA);
  const auto* rsa = dynamic_cast<const OpenSSLAsymmetricKey*>(key.Get());
  OSTREL_CRYPTO_CHECK_ARGUMENT(rsa != nullptr);
  return rsa->GetKey();
}

// A context on the key, started for encryption or decryption with the padding.
EVP_PKEY_CTXPtr StartContext(EVP_PKEY* key, util::i32 padding, int (*init)(EVP_PKEY_CTX*)) {
  EVP_PKEY_CTXPtr ctx(EVP_PKEY_CTX_new(key, OpenSSLInit::engine));
  if (!ctx) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  // The order matters: OpenSSL refuses to set a padding on a context that has no operation
  // started.
  OSTREL_CRYPTO_CHECK_OPENSSL(init(ctx.get()));
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding));
  return ctx;
}

// Writes the length big-endian, as ReadLength expects it: 256 becomes 00 00 01 00.
void StoreLength(unsigned char* out, std::size_t length) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(length >> (24 - 8 * i));
}

// The room the key's length in bits, taken as bytes, gives every RSA output.
std::size_t KeyRoom(const AsymmetricKey::SharedPtr& key) {
  return static_cast<std::size_t>(key->GetKeyLength());
}

using PointerForm = std::size_t (*)(const void*, std::size_t, const AsymmetricKey::SharedPtr&,
                                    util::i32, void*);

util::Buffer ToBuffer(PointerForm form, std::size_t extra, const void* plaintext,
                      std::size_t plaintextLength, const AsymmetricKey::SharedPtr& publicKey,
                      util::i32 padding) {
  // Checked here although the pointer form checks again, because KeyRoom dereferences the key
  // before that form runs. A 2048-bit key gives 2048 bytes of room for a 256-byte output, and
  // extra adds the bytes of a prefix.
  RSAKeyOf(publicKey, false);
  util::Buffer buffer(util::BigEndian, KeyRoom(publicKey) + extra);
  buffer.AdvanceWriteOffset(form(plaintext, plaintextLength, publicKey, padding, buffer.data));
  return buffer;
}

util::Allocator* AllocatorOf(bool secure) {
  // The cast gives both branches one common pointer type.
  return secure ? static_cast<util::Allocator*>(&util::SecureAllocator::Instance())
                : &util::DefaultAllocator::Instance();
}

// Reads a 32-bit big-endian length of at most what follows it; the decryption error otherwise.
std::size_t ReadLength(const unsigned char*& at, const unsigned char* end) {
  // Compares the bytes left instead of forming at + 4, which could point past the end of the data.
  if (end - at < static_cast<std::ptrdiff_t>(LENGTH_PREFIX)) ThrowDecryptionError();
  const std::size_t length =
      (std::size_t{at[0]} << 24) | (std::size_t{at[1]} << 16) | (std::size_t{at[2]} << 8) | at[3];
  at += LENGTH_PREFIX;
  // The caller may read length bytes from at without a further check. Only the prefix has been
  // stepped over, so moving past the counted bytes is left to the caller.
  if (length == 0 || length > static_cast<std::size_t>(end - at)) ThrowDecryptionError();
  return length;
}

}  // namespace

AsymmetricKey::SharedPtr RSA::CreateKey(std::size_t keyLength, BIGNUMPtr publicExponent,
                                        const ID& id, const std::string& name,
                                        const std::string& description) {
  // The upper bound keeps the cast to int below from changing the value.
  OSTREL_CRYPTO_CHECK_ARGUMENT(keyLength != 0 && keyLength % 4 == 0 && keyLength <= 0x7FFFFFFF &&
                               publicExponent);
  EVP_PKEY_CTXPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, OpenSSLInit::engine));
  if (!ctx) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_PKEY_keygen_init(ctx.get()));
  OSTREL_CRYPTO_CHECK_OPENSSL(
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(keyLength)));
  // The set1 call copies the exponent, so publicExponent still frees its own number when this
  // method ends.
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), publicExponent.get()));
  EVP_PKEY* key = nullptr;
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_PKEY_keygen(ctx.get(), &key));
  return AsymmetricKey::SharedPtr(
      new OpenSSLAsymmetricKey(EVP_PKEYPtr(key), true, id, name, description));
}

// Gives the longest plaintext, in bytes, for a key length in bits. IsPadding keeps the table index
// within 0 to 3. With 2048 bits and padding 4 the result is 256 - 42 = 214. With 256 bits the 32
// bytes are fewer than the overhead, and the result is 0 rather than an unsigned wraparound.
std::size_t RSA::GetMaxPlaintextLength(std::size_t keyLength, util::i32 padding) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(keyLength != 0 && keyLength % 4 == 0 && IsPadding(padding));
  static const std::size_t OVERHEAD[] = {12, 12, 0, 42};
  const std::size_t overhead = OVERHEAD[padding - 1];
  return keyLength / 8 > overhead ? keyLength / 8 - overhead : 0;
}

std::size_t RSA::Encrypt(const void* plaintext, std::size_t plaintextLength,
                         const AsymmetricKey::SharedPtr& publicKey, util::i32 padding,
                         void* ciphertext) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(plaintext != nullptr && plaintextLength != 0 && IsPadding(padding) &&
                               ciphertext != nullptr);
  const EVP_PKEY_CTXPtr ctx =
      StartContext(RSAKeyOf(publicKey, false), padding, EVP_PKEY_encrypt_init);
  const unsigned char* in = static_cast<const unsigned char*>(plaintext);
  std::size_t length = 0;
  // With no output pointer OpenSSL only reports the largest output size. That size then serves as
  // the capacity in the second call, so the caller's buffer must really have that many bytes: 256
  // for a 2048-bit key.
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_PKEY_encrypt(ctx.get(), nullptr, &length, in, plaintextLength));
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_PKEY_encrypt(ctx.get(), static_cast<unsigned char*>(ciphertext),
                                               &length, in, plaintextLength));
  return length;
}

util::Buffer RSA::Encrypt(const void* plaintext, std::size_t plaintextLength,
                          const AsymmetricKey::SharedPtr& publicKey, util::i32 padding) {
  // The PointerForm parameter type selects the overload that writes to a pointer and returns a
  // count.
  return ToBuffer(&RSA::Encrypt, 0, plaintext, plaintextLength, publicKey, padding);
}

std::size_t RSA::EncryptAndEnlengthen(const void* plaintext, std::size_t plaintextLength,
                                      const AsymmetricKey::SharedPtr& publicKey, util::i32 padding,
                                      void* ciphertext) {
  // A null pointer must be caught before the offset is added, since out + LENGTH_PREFIX would no
  // longer be null and would pass the check in Encrypt.
  OSTREL_CRYPTO_CHECK_ARGUMENT(ciphertext != nullptr);
  unsigned char* out = static_cast<unsigned char*>(ciphertext);
  const std::size_t length =
      Encrypt(plaintext, plaintextLength, publicKey, padding, out + LENGTH_PREFIX);
  // The prefix goes in last because its value is known only once Encrypt has returned.
  StoreLength(out, length);
  return length + LENGTH_PREFIX;
}

util::Buffer RSA::EncryptAndEnlengthen(const void* plaintext, std::size_t plaintextLength,
                                       const AsymmetricKey::SharedPtr& publicKey,
                                       util::i32 padding) {
  return ToBuffer(&RSA::EncryptAndEnlengthen, LENGTH_PREFIX, plaintext, plaintextLength, publicKey,
                  padding);
}

// Writes the public key's ID, the 4-byte length and then the ciphertext. The caller's buffer needs
// FRAME_HEADER bytes beyond the RSA output.
std::size_t RSA::EncryptAndFrame(const void* plaintext, std::size_t plaintextLength,
                                 const AsymmetricKey::SharedPtr& publicKey, util::i32 padding,
                                 void* ciphertext) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(ciphertext != nullptr);
  unsigned char* out = static_cast<unsigned char*>(ciphertext);
  const std::size_t length =
      Encrypt(plaintext, plaintextLength, publicKey, padding, out + FRAME_HEADER);
  // The key can be dereferenced here because Encrypt has already refused a null one.
  std::memcpy(out, publicKey->GetID().data, ID::SIZE);
  StoreLength(out + ID::SIZE, length);
  return length + FRAME_HEADER;
}

util::Buffer RSA::EncryptAndFrame(const void* plaintext, std::size_t plaintextLength,
                                  const AsymmetricKey::SharedPtr& publicKey, util::i32 padding) {
  return ToBuffer(&RSA::EncryptAndFrame, FRAME_HEADER, plaintext, plaintextLength, publicKey,
                  padding);
}

std::size_t RSA::Decrypt(const void* ciphertext, std::size_t ciphertextLength,
                         const AsymmetricKey::SharedPtr& privateKey, util::i32 padding,
                         void* plaintext) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(ciphertext != nullptr && ciphertextLength != 0 &&
                               IsPadding(padding) && plaintext != nullptr);
  EVP_PKEY* key = RSAKeyOf(privateKey, true);
  const EVP_PKEY_CTXPtr ctx = StartContext(key, padding, EVP_PKEY_decrypt_init);
  // Tells OpenSSL that the output has room for a whole modulus, so the caller must supply that
  // much even when the plaintext is shorter. On return length holds the true plaintext size.
  std::size_t length = static_cast<std::size_t>(EVP_PKEY_get_size(key));
  if (EVP_PKEY_decrypt(ctx.get(), static_cast<unsigned char*>(plaintext), &length,
                       static_cast<const unsigned char*>(ciphertext), ciphertextLength) != 1) {
    ThrowDecryptionError();
  }
  return length;
}

util::Buffer RSA::Decrypt(const void* ciphertext, std::size_t ciphertextLength,
                          const AsymmetricKey::SharedPtr& privateKey, util::i32 padding,
                          bool secure, util::Endianness endianness) {
  // The key must be checked before KeyRoom dereferences it. The room, one byte for each key bit,
  // exceeds the modulus size that the pointer form demands.
  RSAKeyOf(privateKey, true);
  util::Buffer buffer(endianness, KeyRoom(privateKey), 0, 0, AllocatorOf(secure));
  buffer.AdvanceWriteOffset(
      Decrypt(ciphertext, ciphertextLength, privateKey, padding, buffer.data));
  return buffer;
}

std::size_t RSAEncrypt(const void* plaintext, std::size_t plaintextLength,
                       const AsymmetricKey::SharedPtr& publicKey, util::i32 padding,
                       void* ciphertext) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(plaintext != nullptr && plaintextLength != 0 && IsPadding(padding) &&
                               ciphertext != nullptr);
  RSAKeyOf(publicKey, false);
  const std::size_t room = RSA::GetMaxPlaintextLength(KeyRoom(publicKey), padding);
  std::size_t cipherIndex = 0;
  const EVP_CIPHER* cipher = nullptr;
  // Takes the first cipher in index order whose key, with 2 bytes ahead of it, fits one RSA block;
  // a null cipher ends the list. With a 512-bit key and padding 4 the room is 64 - 42 = 22 bytes,
  // so a 32-byte key (34) is passed over and a 16-byte key (18) fits.
  for (; (cipher = CipherSuite::GetOpenSSLCipherByIndex(cipherIndex)) != nullptr; ++cipherIndex) {
    if (GetCipherKeyLength(cipher) + 2 <= room) break;
  }
  OSTREL_CRYPTO_CHECK_ARGUMENT(cipher != nullptr);
  const std::size_t keyLength = GetCipherKeyLength(cipher);
  const SymmetricKey::SharedPtr key =
      SymmetricKey::FromRandom(256, nullptr, 0, keyLength, EVP_sha256(), 1, ID(), "", "");
  // The header holds the index byte, the length byte and the key, in the order RSADecrypt reads
  // them. A secure buffer is used because it carries the raw symmetric key.
  util::SecureBuffer header(util::BigEndian, keyLength + 2);
  header << static_cast<util::ui8>(cipherIndex) << static_cast<util::ui8>(keyLength);
  header.WriteExact(key->GetKey(), keyLength, "Write (key, %zu) != %zu");
  unsigned char* out = static_cast<unsigned char*>(ciphertext);
  const std::size_t keyPartSize =
      RSA::EncryptAndEnlengthen(header.data, header.writeOffset, publicKey, padding, out);
  Cipher blockCipher(key, cipher, EVP_sha256());
  return keyPartSize + blockCipher.EncryptAndEnlengthen(plaintext, plaintextLength, nullptr, 0,
                                                        out + keyPartSize);
}

util::Buffer RSAEncrypt(const void* plaintext, std::size_t plaintextLength,
                        const AsymmetricKey::SharedPtr& publicKey, util::i32 padding) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(plaintext != nullptr && plaintextLength != 0);
  RSAKeyOf(publicKey, false);
  // The room covers the RSA block, the block cipher's largest output and the length prefix ahead
  // of the RSA block.
  util::Buffer buffer(
      util::BigEndian,
      KeyRoom(publicKey) + Cipher::GetMaxBufferLength(plaintextLength) + FRAME_HEADER);
  buffer.AdvanceWriteOffset(
      RSAEncrypt(plaintext, plaintextLength, publicKey, padding, buffer.data));
  return buffer;
}

std::size_t RSADecrypt(const void* ciphertext, std::size_t ciphertextLength,
                       const AsymmetricKey::SharedPtr& privateKey, util::i32 padding,
                       void* plaintext) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(ciphertext != nullptr && ciphertextLength != 0 &&
                               IsPadding(padding) && plaintext != nullptr);
  RSAKeyOf(privateKey, true);
  const unsigned char* at = static_cast<const unsigned char*>(ciphertext);
  const unsigned char* const end = at + ciphertextLength;
  // The argument and key checks stay outside the try, so a caller's mistake keeps its own
  // exception, while any util::Exception from parsing or decrypting becomes the common decryption
  // error.
  try {
    const std::size_t keyPartLength = ReadLength(at, end);
    util::SecureBuffer header(util::BigEndian, KeyRoom(privateKey));
    header.AdvanceWriteOffset(RSA::Decrypt(at, keyPartLength, privateKey, padding, header.data));
    at += keyPartLength;
    util::ui8 cipherIndex = 0, keyLength = 0;
    // The index and the key length take one byte each, so fewer than 2 decrypted bytes cannot be
    // parsed.
    if (header.writeOffset < 2) ThrowDecryptionError();
    header >> cipherIndex >> keyLength;
    const EVP_CIPHER* cipher = CipherSuite::GetOpenSSLCipherByIndex(cipherIndex);
    // The stored length must equal what the cipher needs, and that many bytes must really follow.
    // Without the second test the key would be built from bytes that were never decrypted.
    if (cipher == nullptr || keyLength != GetCipherKeyLength(cipher) ||
        header.writeOffset - header.readOffset < keyLength) {
      ThrowDecryptionError();
    }
    const SymmetricKey::SharedPtr key(
        new SymmetricKey(header.data + header.readOffset, keyLength, ID(), "", ""));
    // By now at stands just past the RSA block, on the block cipher's own length prefix.
    const std::size_t blockLength = ReadLength(at, end);
    Cipher blockCipher(key, cipher, EVP_sha256());
    return blockCipher.Decrypt(at, blockLength, nullptr, 0, plaintext);
  } catch (const util::Exception&) {
    ThrowDecryptionError();
  }
}

util::Buffer RSADecrypt(const void* ciphertext, std::size_t ciphertextLength,
                        const AsymmetricKey::SharedPtr& privateKey, util::i32 padding, bool secure,
                        util::Endianness endianness) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(ciphertext != nullptr && ciphertextLength != 0);
  // The whole ciphertext length is used as room; it also counts both length prefixes and the RSA
  // block.
  util::Buffer buffer(endianness, ciphertextLength, 0, 0, AllocatorOf(secure));
  buffer.AdvanceWriteOffset(
      RSADecrypt(ciphertext, ciphertextLength, privateKey, padding, buffer.data));
  return buffer;
}

}  // namespace crypto
}  // namespace ostrel
