#pragma once
// Encryptor: encrypts any number of messages in turn with one key and OpenSSL cipher, each
// under a fresh random IV. For one message: Init, SetAssociatedData (AEAD ciphers, optional),
// any number of Update, Final, then GetTag (AEAD ciphers). One thread at a time uses an object.
// Failures throw: Exception 87 for the arguments named below, the OpenSSL error otherwise;
// after a failure the next message begins with Init.

#include <openssl/types.h>

#include <cstddef>

#include "ostrel/crypto/CipherContext.h"
#include "ostrel/crypto/SymmetricKey.h"

namespace ostrel {
namespace crypto {

class Encryptor : public CipherContext {
 public:
  Encryptor(const SymmetricKey::SharedPtr& key, const EVP_CIPHER* cipher);

  // Writes a new random IV to iv (room for the cipher's IV length, at most 16), starts a
  // message with it and returns its length (12 for AES-GCM, 16 for AES-CBC). A null iv throws
  // Exception 87; a short random fill throws -1 "Unable to get %zu random bytes for iv.".
  std::size_t Init(void* iv);
  // Writes the message's 16-byte tag after Final and returns 16. A null tag throws Exception
  // 87; a cipher without a tag throws the OpenSSL error.
  std::size_t GetTag(void* tag);
};

}  // namespace crypto
}  // namespace ostrel
