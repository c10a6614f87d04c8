/*
 * Sets up decryption on top of CipherContext: Init starts a message with its IV, and SetTag
 * supplies the expected authentication tag, which OpenSSL needs before decryption is finalized.
 */
#include "ostrel/crypto/Decryptor.h"

#include <openssl/evp.h>

#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLException.h"

namespace ostrel {
namespace crypto {

Decryptor::Decryptor(const SymmetricKey::SharedPtr& key, const EVP_CIPHER* cipher)
    : CipherContext(key, cipher, false) {}

bool Decryptor::Init(const void* iv) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(iv != nullptr);
  _Start(iv);
  return true;
}

bool Decryptor::SetTag(const void* tag, std::size_t tagLength) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(tag != nullptr && tagLength == TAG_LENGTH);
  if (!_IsAEAD()) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  // The control call takes a non-const pointer, though setting a tag only reads it.
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_CIPHER_CTX_ctrl(
      _Get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_LENGTH), const_cast<void*>(tag)));
  return true;
}

}  // namespace crypto
}  // namespace ostrel
