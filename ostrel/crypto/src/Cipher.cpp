/*
 * Encrypts plaintext into a self-describing block and turns such a block back into plaintext. A
 * block is a big-endian header with three lengths, then the IV, the ciphertext and a tail, which
 * is the GCM tag or, for other modes, an HMAC over IV and ciphertext. The raw-pointer encrypt
 * methods meet in _EncryptBehind and _EncryptBlock, and the Buffer methods wrap them through
 * _EncryptToBuffer. Decrypt takes the bare block, without the prefix or frame that two encrypt
 * forms add. Encryptor, decryptor and MAC are reused from call to call, so calls on one instance
 * must not overlap.
 */
#include "ostrel/crypto/Cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "ostrel/crypto/HMAC.h"
#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/util/DefaultAllocator.h"
#include "ostrel/util/SecureAllocator.h"

namespace ostrel {
namespace crypto {
namespace {

// The HMAC that authenticates the blocks of a cipher without a tag: keyed with a key derived
// from the cipher key, so the same key and digest always give the same MACs. Null for GCM.
MAC::SharedPtr NewMAC(const SymmetricKey::SharedPtr& key, const EVP_CIPHER* cipher,
                      const EVP_MD* messageDigest) {
  // GCM leaves before the digest check, so it works with a null messageDigest; the other modes
  // need one.
  if (GetCipherMode(cipher) == EVP_CIPH_GCM_MODE) return nullptr;
  OSTREL_CRYPTO_CHECK_ARGUMENT(messageDigest != nullptr);
  SymmetricKey::SharedPtr macKey = SymmetricKey::FromSecretAndSalt(
      key->GetKey(), key->GetKeyLength(), nullptr, 0, GetMDLength(messageDigest), messageDigest, 1,
      ID(), std::string(), std::string());
  return MAC::SharedPtr(new HMAC(std::move(macKey), messageDigest));
}

}  // namespace

// The later members are built from the members key and cipher, since key_ has been moved from by
// then. key, cipher and messageDigest must therefore stay declared ahead of encryptor, decryptor
// and mac: C++ initialises members in declaration order.
Cipher::Cipher(SymmetricKey::SharedPtr key_, const EVP_CIPHER* cipher_,
               const EVP_MD* messageDigest_)
    : key(std::move(key_)),
      cipher(cipher_),
      messageDigest(messageDigest_),
      encryptor(key, cipher),
      decryptor(key, cipher),
      mac(NewMAC(key, cipher, messageDigest)) {}

Cipher::~Cipher() = default;

// An upper bound for all three encrypt forms: _EncryptToBuffer allocates this much whichever one
// it calls, so MAX_OVERHEAD has to cover the frame header, block header, IV, padding and tail
// together.
std::size_t Cipher::GetMaxBufferLength(std::size_t plaintextLength) {
  return plaintextLength + MAX_OVERHEAD;
}

// Unsigned subtraction would wrap for a buffer shorter than the overhead, so such a buffer gives
// 0.
std::size_t Cipher::GetMaxPlaintextLength(std::size_t bufferLength) {
  return bufferLength > MAX_OVERHEAD ? bufferLength - MAX_OVERHEAD : 0;
}

// Outside AEAD ciphers the MAC covers just IV and ciphertext, so associated data would go
// unauthenticated and is refused: the pointer must be null and the length 0.
bool Cipher::_AcceptsAssociatedData(const void* associatedData,
                                    std::size_t associatedDataLength) const {
  return IsCipherAEAD(cipher) || (associatedData == nullptr && associatedDataLength == 0);
}

void Cipher::_CheckEncryptArguments(const void* plaintext, std::size_t plaintextLength,
                                    const void* associatedData,
                                    std::size_t associatedDataLength) const {
  OSTREL_CRYPTO_CHECK_ARGUMENT(plaintext != nullptr && plaintextLength != 0 &&
                               plaintextLength <= MAX_PLAINTEXT_LENGTH &&
                               _AcceptsAssociatedData(associatedData, associatedDataLength));
}

// Writes the block in place and the header last, because its lengths are known only at the end.
// The header fields take 2 + 4 + 2 = 8 bytes. With a 16-byte tag, 100 bytes under AES-GCM give 8 +
// 12 + 100 + 16 = 136; under AES-CBC with HMAC-SHA-256, padding makes the ciphertext 112 and the
// block 8 + 16 + 112 + 32 = 168.
std::size_t Cipher::_EncryptBlock(const void* plaintext, std::size_t plaintextLength,
                                  const void* associatedData, std::size_t associatedDataLength,
                                  void* ciphertext) {
  util::ui8* const out = static_cast<util::ui8*>(ciphertext);
  util::ui8* const iv = out + HEADER_LENGTH;
  const std::size_t ivLength = encryptor.Init(iv);
  // GCM takes associated data after the IV and before the first plaintext byte.
  if (associatedData != nullptr) encryptor.SetAssociatedData(associatedData, associatedDataLength);
  util::ui8* const body = iv + ivLength;
  const std::size_t updateCount = encryptor.Update(plaintext, plaintextLength, body);
  // Final adds what Update held back, a padded block in CBC mode, and must run before GetTag,
  // since GCM completes the tag there.
  const std::size_t ciphertextLength = updateCount + encryptor.Final(body + updateCount);
  util::ui8* const tail = body + ciphertextLength;
  const std::size_t macLength =
      mac ? mac->SignBuffer(iv, ivLength + ciphertextLength, tail) : encryptor.GetTag(tail);
  util::TenantWriteBuffer header(util::BigEndian, out, HEADER_LENGTH);
  header << static_cast<util::ui16>(ivLength) << static_cast<util::ui32>(ciphertextLength)
         << static_cast<util::ui16>(macLength);
  return HEADER_LENGTH + ivLength + ciphertextLength + macLength;
}

// Leaves headerLength bytes free in front of the block and returns the block's length without
// them. The callers fill that gap afterwards, when the length is known.
std::size_t Cipher::_EncryptBehind(std::size_t headerLength, const void* plaintext,
                                   std::size_t plaintextLength, const void* associatedData,
                                   std::size_t associatedDataLength, void* ciphertext) {
  _CheckEncryptArguments(plaintext, plaintextLength, associatedData, associatedDataLength);
  OSTREL_CRYPTO_CHECK_ARGUMENT(ciphertext != nullptr);
  return _EncryptBlock(plaintext, plaintextLength, associatedData, associatedDataLength,
                       static_cast<util::ui8*>(ciphertext) + headerLength);
}

std::size_t Cipher::Encrypt(const void* plaintext, std::size_t plaintextLength,
                            const void* associatedData, std::size_t associatedDataLength,
                            void* ciphertext) {
  return _EncryptBehind(0, plaintext, plaintextLength, associatedData, associatedDataLength,
                        ciphertext);
}

std::size_t Cipher::EncryptAndEnlengthen(const void* plaintext, std::size_t plaintextLength,
                                         const void* associatedData,
                                         std::size_t associatedDataLength, void* ciphertext) {
  const std::size_t blockLength = _EncryptBehind(LENGTH_PREFIX_LENGTH, plaintext, plaintextLength,
                                                 associatedData, associatedDataLength, ciphertext);
  // The prefix counts the block alone: a 136-byte block gets the prefix 136, and the four prefix
  // bytes make the returned total 140.
  util::TenantWriteBuffer prefix(util::BigEndian, ciphertext, LENGTH_PREFIX_LENGTH);
  prefix << static_cast<util::ui32>(blockLength);
  return LENGTH_PREFIX_LENGTH + blockLength;
}

std::size_t Cipher::EncryptAndFrame(const void* plaintext, std::size_t plaintextLength,
                                    const void* associatedData, std::size_t associatedDataLength,
                                    void* ciphertext) {
  const std::size_t blockLength = _EncryptBehind(FRAME_HEADER_LENGTH, plaintext, plaintextLength,
                                                 associatedData, associatedDataLength, ciphertext);
  util::TenantWriteBuffer frame(util::BigEndian, ciphertext, FRAME_HEADER_LENGTH);
  // The key ID goes out unencrypted, and the length again leaves out the frame header itself.
  frame << key->GetID() << static_cast<util::ui32>(blockLength);
  return FRAME_HEADER_LENGTH + blockLength;
}

util::Buffer Cipher::_EncryptToBuffer(EncryptingForm form, const void* plaintext,
                                      std::size_t plaintextLength, const void* associatedData,
                                      std::size_t associatedDataLength) {
  // _EncryptBehind repeats this check, but here it has to come before the allocation, so that an
  // oversized length is refused without reserving memory.
  _CheckEncryptArguments(plaintext, plaintextLength, associatedData, associatedDataLength);
  util::Buffer buffer(util::BigEndian, GetMaxBufferLength(plaintextLength));
  buffer.AdvanceWriteOffset((this->*form)(plaintext, plaintextLength, associatedData,
                                          associatedDataLength, buffer.data + buffer.writeOffset));
  return buffer;
}

util::Buffer Cipher::Encrypt(const void* plaintext, std::size_t plaintextLength,
                             const void* associatedData, std::size_t associatedDataLength) {
  // Encrypt is overloaded; the EncryptingForm parameter picks the overload that writes to a
  // caller's pointer, so this method does not call itself.
  return _EncryptToBuffer(&Cipher::Encrypt, plaintext, plaintextLength, associatedData,
                          associatedDataLength);
}

util::Buffer Cipher::EncryptAndEnlengthen(const void* plaintext, std::size_t plaintextLength,
                                          const void* associatedData,
                                          std::size_t associatedDataLength) {
  return _EncryptToBuffer(&Cipher::EncryptAndEnlengthen, plaintext, plaintextLength, associatedData,
                          associatedDataLength);
}

util::Buffer Cipher::EncryptAndFrame(const void* plaintext, std::size_t plaintextLength,
                                     const void* associatedData, std::size_t associatedDataLength) {
  return _EncryptToBuffer(&Cipher::EncryptAndFrame, plaintext, plaintextLength, associatedData,
                          associatedDataLength);
}

// plaintext needs room for the whole ciphertext length, not just for the text that comes out: the
// failure path clears that many bytes.
std::size_t Cipher::Decrypt(const void* block, std::size_t blockLength, const void* associatedData,
                            std::size_t associatedDataLength, void* plaintext) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(block != nullptr && blockLength != 0 && plaintext != nullptr &&
                               _AcceptsAssociatedData(associatedData, associatedDataLength));
  util::TenantReadBuffer header(util::BigEndian, block, blockLength);
  util::ui16 ivLength = 0;
  util::ui32 ciphertextLength = 0;
  util::ui16 macLength = 0;
  header >> ivLength >> ciphertextLength >> macLength;
  // The header comes from outside: every length is checked before a byte behind it is read.
  const std::size_t expectedMACLength = mac ? mac->GetMACLength() : Decryptor::TAG_LENGTH;
  // The sum must match blockLength exactly, so neither a cut-off block nor trailing bytes pass: 8
  // + 12 + 100 + 16 accepts 136 and refuses 135 or 137.
  if (ivLength != GetCipherIVLength(cipher) || ciphertextLength == 0 ||
      macLength != expectedMACLength ||
      HEADER_LENGTH + ivLength + ciphertextLength + macLength != blockLength) {
    OSTREL_UTIL_THROW_MESSAGE("Invalid ciphertext block.");
  }
  const util::ui8* const iv = static_cast<const util::ui8*>(block) + HEADER_LENGTH;
  const util::ui8* const body = iv + ivLength;
  const util::ui8* const tail = body + ciphertextLength;
  // With an HMAC the check comes before any decryption, so an altered IV or ciphertext does not
  // reach the decryptor. A GCM tag is checked later, in Final.
  if (mac && !mac->VerifyBufferSignature(iv, ivLength + ciphertextLength, tail, macLength)) {
    OSTREL_UTIL_THROW_MESSAGE("Ciphertext failed mac verifacion.");
  }
  util::ui8* const out = static_cast<util::ui8*>(plaintext);
  // In GCM mode Update writes plaintext to out before the tag is checked, so an exception from
  // Final finds unverified bytes there.
  try {
    decryptor.Init(iv);
    if (associatedData != nullptr && associatedDataLength != 0) {
      decryptor.SetAssociatedData(associatedData, associatedDataLength);
    }
    const std::size_t updateCount = decryptor.Update(body, ciphertextLength, out);
    // Final compares the tag, so it has to be set by then.
    if (!mac) decryptor.SetTag(tail, macLength);
    return updateCount + decryptor.Final(out + updateCount);
  } catch (...) {
    // Plaintext that failed its check is not handed out.
    OPENSSL_cleanse(out, ciphertextLength);
    throw;
  }
}

util::Buffer Cipher::Decrypt(const void* block, std::size_t blockLength, const void* associatedData,
                             std::size_t associatedDataLength, bool secure,
                             util::Endianness endianness) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(block != nullptr && blockLength != 0 &&
                               _AcceptsAssociatedData(associatedData, associatedDataLength));
  // The cast gives the first branch the type Allocator*, to which the second converts; two
  // unrelated pointer types would not compile here.
  util::Allocator* const allocator =
      secure ? static_cast<util::Allocator*>(&util::SecureAllocator::Instance())
             : &util::DefaultAllocator::Instance();
  // blockLength is enough room, since the ciphertext is shorter than the block around it.
  util::Buffer buffer(endianness, blockLength, 0, 0, allocator);
  buffer.AdvanceWriteOffset(
      Decrypt(block, blockLength, associatedData, associatedDataLength, buffer.data));
  return buffer;
}

}  // namespace crypto
}  // namespace ostrel
