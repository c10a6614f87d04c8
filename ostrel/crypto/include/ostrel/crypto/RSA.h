#pragma once
// RSA: RSA key pairs, and short data encrypted or decrypted directly with an RSA key through
// OpenSSL with a chosen padding (1 PKCS #1 v1.5, 2 SSLv23 (which OpenSSL 3 no longer has, so it
// fails there), 3 none, 4 OAEP), alone, after a 32-bit big-endian length, or after a frame
// header (the public key's 32 identifier bytes and the length). RSAEncrypt and RSADecrypt
// carry data of any length: a fresh AES key encrypts the data as a Cipher block, and the key
// travels in front of it RSA-encrypted. No state: any thread may call.
//
// Every decryption failure caused by the ciphertext (a length running past the data, a wrong
// padding, a damaged key header or cipher block) throws one and the same -1 "Unable to decrypt
// the ciphertext.", so that failures tell an attacker nothing about where the data went wrong.

#include <openssl/types.h>

#include <cstddef>
#include <string>

#include "ostrel/crypto/AsymmetricKey.h"
#include "ostrel/crypto/ID.h"
#include "ostrel/crypto/OpenSSLDeleters.h"
#include "ostrel/util/Buffer.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace crypto {

class RSA {
 public:
  // A new private key of keyLength bits with the public exponent (taken over). A keyLength of 0
  // or not a multiple of 4, or no exponent, throws Exception 87; OpenSSL failures throw.
  static AsymmetricKey::SharedPtr CreateKey(std::size_t keyLength, BIGNUMPtr publicExponent,
                                            const ID& id, const std::string& name,
                                            const std::string& description);
  // keyLength / 8 less the padding's overhead (12, 12, 0, 42), 0 when the overhead is larger.
  // A keyLength of 0 or not a multiple of 4, or a padding outside 1 to 4, throws Exception 87.
  static std::size_t GetMaxPlaintextLength(std::size_t keyLength, util::i32 padding);

  // The encrypting forms need a non-empty plaintext, a public RSA OpenSSLAsymmetricKey, a
  // padding of 1 to 4 and, in the pointer forms, room for the modulus (plus 4 or 36) at
  // ciphertext (else Exception 87); OpenSSL refusing (a plaintext too long) throws the OpenSSL
  // error. Pointer forms return the bytes written; buffer forms return a big-endian buffer.
  static std::size_t Encrypt(const void* plaintext, std::size_t plaintextLength,
                             const AsymmetricKey::SharedPtr& publicKey, util::i32 padding,
                             void* ciphertext);
  static util::Buffer Encrypt(const void* plaintext, std::size_t plaintextLength,
                              const AsymmetricKey::SharedPtr& publicKey, util::i32 padding);
  static std::size_t EncryptAndEnlengthen(const void* plaintext, std::size_t plaintextLength,
                                          const AsymmetricKey::SharedPtr& publicKey,
                                          util::i32 padding, void* ciphertext);
  static util::Buffer EncryptAndEnlengthen(const void* plaintext, std::size_t plaintextLength,
                                           const AsymmetricKey::SharedPtr& publicKey,
                                           util::i32 padding);
  static std::size_t EncryptAndFrame(const void* plaintext, std::size_t plaintextLength,
                                     const AsymmetricKey::SharedPtr& publicKey, util::i32 padding,
                                     void* ciphertext);
  static util::Buffer EncryptAndFrame(const void* plaintext, std::size_t plaintextLength,
                                      const AsymmetricKey::SharedPtr& publicKey, util::i32 padding);

  // Decrypts one RSA ciphertext with a private RSA OpenSSLAsymmetricKey into plaintext (room
  // for the modulus) and returns the plaintext's length; the argument checks as above.
  static std::size_t Decrypt(const void* ciphertext, std::size_t ciphertextLength,
                             const AsymmetricKey::SharedPtr& privateKey, util::i32 padding,
                             void* plaintext);
  // The same into a buffer of the given byte order, in secure memory when secure is true.
  static util::Buffer Decrypt(const void* ciphertext, std::size_t ciphertextLength,
                              const AsymmetricKey::SharedPtr& privateKey, util::i32 padding,
                              bool secure, util::Endianness endianness);
};

// Hybrid encryption: the 32-bit big-endian length and RSA ciphertext of the key header (the
// cipher's position in the cipher table, its key length, the key), then the 32-bit length and
// the Cipher block (SHA-256 as its digest) of the plaintext. The cipher is the first of the
// table whose key header fits the RSA key and padding (AES-256-GCM from 1024-bit keys on); none
// fitting throws Exception 87. The pointer form needs room for the key length in bits (as
// bytes) + Cipher::GetMaxBufferLength (plaintextLength) + 36 bytes.
std::size_t RSAEncrypt(const void* plaintext, std::size_t plaintextLength,
                       const AsymmetricKey::SharedPtr& publicKey, util::i32 padding,
                       void* ciphertext);
util::Buffer RSAEncrypt(const void* plaintext, std::size_t plaintextLength,
                        const AsymmetricKey::SharedPtr& publicKey, util::i32 padding);
// The plaintext of an RSAEncrypt message into plaintext (room for ciphertextLength bytes);
// returns its length. Argument checks as for RSA::Decrypt; everything wrong with the message
// throws the one decryption error.
std::size_t RSADecrypt(const void* ciphertext, std::size_t ciphertextLength,
                       const AsymmetricKey::SharedPtr& privateKey, util::i32 padding,
                       void* plaintext);
util::Buffer RSADecrypt(const void* ciphertext, std::size_t ciphertextLength,
                        const AsymmetricKey::SharedPtr& privateKey, util::i32 padding, bool secure,
                        util::Endianness endianness);

}  // namespace crypto
}  // namespace ostrel
