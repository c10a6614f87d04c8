#pragma once
// CipherContext: the OpenSSL cipher context that Encryptor and Decryptor are built on, set up
// once with a key and a cipher (GCM messages use the cipher's 12-byte IV) and restarted with a
// new IV for every message, with the byte counts of what it produced. It runs the steps that
// both directions share. One thread at a time uses an object; it does not keep the key.
// Failures throw: Exception 87 for the arguments named below, the OpenSSL error otherwise;
// after a failure the next message begins with Init.

#include <openssl/types.h>

#include <cstddef>

#include "ostrel/crypto/OpenSSLDeleters.h"
#include "ostrel/crypto/Stats.h"
#include "ostrel/crypto/SymmetricKey.h"

namespace ostrel {
namespace crypto {

class CipherContext {
 public:
  // The length of the AEAD ciphers' tags, the only one written or accepted.
  static constexpr std::size_t TAG_LENGTH = 16;

  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;

  // Authenticates the data with the message (AEAD ciphers). Null data or a length of 0 throws
  // Exception 87. Returns true.
  bool SetAssociatedData(const void* associatedData, std::size_t associatedDataLength);
  // Runs the cipher over input into output and returns the bytes written: at most the length
  // plus the block size less one when encrypting, at most the length when decrypting. A null
  // pointer or a length of 0 throws Exception 87.
  std::size_t Update(const void* input, std::size_t inputLength, void* output);
  // Ends the message and returns the bytes written: CBC's last block (or its padding check
  // when decrypting), nothing for GCM, whose tag a decryptor checks here. A null output throws
  // Exception 87.
  std::size_t Final(void* output);

  // The counts of what Update and Final produced (successful calls only).
  const Stats& GetStats() const { return stats; }
  void ResetStats() { stats.Reset(); }

 protected:
  // A null key or cipher, or a key whose length is not the cipher's, throws Exception 87; an
  // OpenSSL failure throws the OpenSSL error.
  CipherContext(const SymmetricKey::SharedPtr& key, const EVP_CIPHER* cipher, bool encrypt);
  ~CipherContext();

  std::size_t _GetIVLength() const;
  // Starts a new message with iv (the context's IV length of bytes).
  void _Start(const void* iv);
  // Whether the cipher authenticates (it has a tag).
  bool _IsAEAD() const;
  EVP_CIPHER_CTX* _Get() const { return context.get(); }

 private:
  const EVP_CIPHER_CTXPtr context;
  Stats stats;
};

}  // namespace crypto
}  // namespace ostrel
