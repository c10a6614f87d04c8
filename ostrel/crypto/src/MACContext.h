#pragma once
// MACContext: one OpenSSL MAC computation (HMAC over a digest, or CMAC over a block cipher)
// set up once with its key and restarted for every message. Internal to the library; one
// thread at a time uses an object. A null buffer or output, or a length of 0, throws Exception
// 87; OpenSSL failures throw the OpenSSL error.

#include <openssl/types.h>

#include <cstddef>

#include "ostrel/crypto/OpenSSLDeleters.h"

namespace ostrel {
namespace crypto {

class MACContext {
 public:
  // An HMAC keyed with the bytes, over md.
  static MACContext HMAC(const void* key, std::size_t keyLength, const EVP_MD* md);
  // A CMAC keyed with the bytes, over cipher.
  static MACContext CMAC(const void* key, std::size_t keyLength, const EVP_CIPHER* cipher);

  // Starts a new message with the same key.
  void Init();
  void Update(const void* buffer, std::size_t length);
  // Writes the MAC (at most EVP_MAX_MD_SIZE bytes) and returns its length.
  std::size_t Final(void* output);

 private:
  // parameter names the digest or cipher of the MAC implementation by its OpenSSL name.
  MACContext(EVP_MAC* mac, const char* parameter, const char* value, const void* key,
             std::size_t keyLength);

  EVP_MAC_CTXPtr ctx;
};

}  // namespace crypto
}  // namespace ostrel
