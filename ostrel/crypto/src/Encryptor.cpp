/*
 * Starts an encryption under a fresh random IV and gives out the authentication tag; the rest of
 * the work is the base's.
 */
#include "ostrel/crypto/Encryptor.h"

#include <openssl/evp.h>

#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLException.h"
#include "ostrel/util/RandomSource.h"

namespace ostrel {
namespace crypto {

Encryptor::Encryptor(const SymmetricKey::SharedPtr& key, const EVP_CIPHER* cipher)
    : CipherContext(key, cipher, true) {}

// The caller's iv receives _GetIVLength bytes and has to be kept, since decryption needs the same
// IV.
std::size_t Encryptor::Init(void* iv) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(iv != nullptr);
  const std::size_t length = _GetIVLength();
  if (util::RandomSource::Instance().GetBytes(iv, length) != length) {
    OSTREL_UTIL_THROW_MESSAGE("Unable to get %zu random bytes for iv.", length);
  }
  _Start(iv);
  return length;
}

std::size_t Encryptor::GetTag(void* tag) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(tag != nullptr);
  // OpenSSL answers a tag request on a cipher without tags with success and no tag.
  if (!_IsAEAD()) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  // GCM has a tag to give only once the encryption is finished; tag needs room for TAG_LENGTH
  // bytes.
  OSTREL_CRYPTO_CHECK_OPENSSL(
      EVP_CIPHER_CTX_ctrl(_Get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_LENGTH), tag));
  return TAG_LENGTH;
}

}  // namespace crypto
}  // namespace ostrel
