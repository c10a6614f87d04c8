#pragma once
// Cipher: encrypts and decrypts whole messages with one symmetric key into self-describing
// ciphertext blocks. Every message gets its own random IV and carries its own integrity check:
// the 16-byte tag of an AEAD cipher (AES-GCM), or an HMAC over IV and ciphertext for the
// others (AES-CBC), keyed with a key derived from the cipher key.
//
// Block, all integers big-endian: ivLength (16 bits), ciphertextLength (32 bits), macLength
// (16 bits), then the IV, the ciphertext and the MAC or tag. The length-prefixed form puts the
// block's length (32 bits) before it; the framed form puts the key's 32 identifier bytes and
// then the block's length before it. Associated data (AEAD only) is authenticated, never
// stored.
//
// One thread at a time uses an object: its encryptor and decryptor carry per-message state.
// Failures throw: Exception 87 for the arguments named below, the errors of the parts
// otherwise. The object stays usable after a failure.

#include <openssl/types.h>

#include <cstddef>

#include "ostrel/crypto/Decryptor.h"
#include "ostrel/crypto/Encryptor.h"
#include "ostrel/crypto/MAC.h"
#include "ostrel/crypto/SymmetricKey.h"
#include "ostrel/util/Buffer.h"
#include "ostrel/util/RefCounted.h"

namespace ostrel {
namespace crypto {

class Cipher : public virtual util::RefCounted {
 public:
  using SharedPtr = util::RefCounted::SharedPtr<Cipher>;

  static constexpr std::size_t HEADER_LENGTH = 8;
  static constexpr std::size_t LENGTH_PREFIX_LENGTH = 4;
  static constexpr std::size_t FRAME_HEADER_LENGTH = 36;
  // What a framed block adds at most to its plaintext: the frame and block headers, and the
  // largest IV (16), cipher block (32) and MAC (64) OpenSSL defines.
  static constexpr std::size_t MAX_OVERHEAD = 156;
  // Every block and its wrapped forms must state their lengths in 32 bits.
  static constexpr std::size_t MAX_PLAINTEXT_LENGTH = 0xFFFFFFFFu - MAX_OVERHEAD;

  // A null key or cipher, a key whose length is not the cipher's, or no digest for a cipher
  // other than GCM throws Exception 87.
  Cipher(SymmetricKey::SharedPtr key_, const EVP_CIPHER* cipher_, const EVP_MD* messageDigest_);
  ~Cipher() override;

  // plaintextLength + MAX_OVERHEAD: the room every encrypting form needs.
  static std::size_t GetMaxBufferLength(std::size_t plaintextLength);
  // bufferLength - MAX_OVERHEAD, 0 when bufferLength is MAX_OVERHEAD or less.
  static std::size_t GetMaxPlaintextLength(std::size_t bufferLength);

  // The encrypting forms. Each needs a non-null plaintext of 1 to MAX_PLAINTEXT_LENGTH bytes
  // and a non-null output with room for GetMaxBufferLength (plaintextLength) bytes; associated
  // data only with an AEAD cipher (a non-null pointer with a length of 0 throws). The pointer
  // forms return the bytes written; the buffer forms return a big-endian buffer whose write
  // offset marks the end.
  std::size_t Encrypt(const void* plaintext, std::size_t plaintextLength,
                      const void* associatedData, std::size_t associatedDataLength,
                      void* ciphertext);
  util::Buffer Encrypt(const void* plaintext, std::size_t plaintextLength,
                       const void* associatedData, std::size_t associatedDataLength);
  std::size_t EncryptAndEnlengthen(const void* plaintext, std::size_t plaintextLength,
                                   const void* associatedData, std::size_t associatedDataLength,
                                   void* ciphertext);
  util::Buffer EncryptAndEnlengthen(const void* plaintext, std::size_t plaintextLength,
                                    const void* associatedData, std::size_t associatedDataLength);
  std::size_t EncryptAndFrame(const void* plaintext, std::size_t plaintextLength,
                              const void* associatedData, std::size_t associatedDataLength,
                              void* ciphertext);
  util::Buffer EncryptAndFrame(const void* plaintext, std::size_t plaintextLength,
                               const void* associatedData, std::size_t associatedDataLength);

  // Decrypts one whole block of blockLength bytes into plaintext (room for blockLength bytes)
  // and returns the plaintext's length. Needs a non-null block of at least one byte and a
  // non-null output; associated data only with an AEAD cipher (it is used when non-null and
  // non-empty). Before anything is read behind the header, a block must declare the cipher's
  // IV length, a ciphertext of at least one byte, the tag or MAC length of this cipher, and
  // exactly blockLength bytes in all; else -1 "Invalid ciphertext block.". A block shorter than
  // its header throws the serializer's read error. A wrong HMAC throws -1 "Ciphertext failed
  // mac verifacion." before anything is decrypted; a wrong tag, associated data or padding
  // throws the OpenSSL error. On failure nothing decrypted is left in the output.
  std::size_t Decrypt(const void* block, std::size_t blockLength, const void* associatedData,
                      std::size_t associatedDataLength, void* plaintext);
  // The same into a buffer of blockLength bytes with the given byte order, in secure memory
  // when secure is true.
  util::Buffer Decrypt(const void* block, std::size_t blockLength, const void* associatedData,
                       std::size_t associatedDataLength, bool secure, util::Endianness endianness);

 private:
  // Throws Exception 87 unless the arguments of an encrypting form are acceptable.
  void _CheckEncryptArguments(const void* plaintext, std::size_t plaintextLength,
                              const void* associatedData, std::size_t associatedDataLength) const;
  // The checks, then one block written headerLength bytes into ciphertext; returns its length.
  std::size_t _EncryptBehind(std::size_t headerLength, const void* plaintext,
                             std::size_t plaintextLength, const void* associatedData,
                             std::size_t associatedDataLength, void* ciphertext);
  // Writes one block at ciphertext after the checks; returns its length.
  std::size_t _EncryptBlock(const void* plaintext, std::size_t plaintextLength,
                            const void* associatedData, std::size_t associatedDataLength,
                            void* ciphertext);
  // A pointer form of the encrypting operations.
  using EncryptingForm = std::size_t (Cipher::*)(const void*, std::size_t, const void*, std::size_t,
                                                 void*);
  // Runs a pointer form into a new buffer of the room it needs.
  util::Buffer _EncryptToBuffer(EncryptingForm form, const void* plaintext,
                                std::size_t plaintextLength, const void* associatedData,
                                std::size_t associatedDataLength);
  // Whether associated data may be given: only to AEAD ciphers.
  bool _AcceptsAssociatedData(const void* associatedData, std::size_t associatedDataLength) const;

  const SymmetricKey::SharedPtr key;
  const EVP_CIPHER* const cipher;
  const EVP_MD* const messageDigest;
  Encryptor encryptor;
  Decryptor decryptor;
  const MAC::SharedPtr mac;  // null for GCM ciphers
};

}  // namespace crypto
}  // namespace ostrel
