#pragma once
// Decryptor: decrypts any number of messages in turn with one key and OpenSSL cipher. For one
// message: Init with its IV, SetAssociatedData (AEAD ciphers, optional), any number of Update,
// SetTag (AEAD ciphers), then Final, which checks the tag or the padding. One thread at a time
// uses an object. Failures throw: Exception 87 for the arguments named below, the OpenSSL error
// otherwise; after a failure the next message begins with Init.

#include <openssl/types.h>

#include <cstddef>

#include "ostrel/crypto/CipherContext.h"
#include "ostrel/crypto/SymmetricKey.h"

namespace ostrel {
namespace crypto {

class Decryptor : public CipherContext {
 public:
  Decryptor(const SymmetricKey::SharedPtr& key, const EVP_CIPHER* cipher);

  // Starts a message with iv (the cipher's IV length of bytes). A null iv throws Exception 87.
  // Returns true.
  bool Init(const void* iv);
  // Sets the tag Final checks. A null tag or a length other than TAG_LENGTH throws Exception
  // 87: a shorter tag would be easier to forge.
  // Returns true.
  bool SetTag(const void* tag, std::size_t tagLength);
};

}  // namespace crypto
}  // namespace ostrel
