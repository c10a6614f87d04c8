/*
 * Builds a MAC from a block cipher: NewContext checks key and cipher and makes the context that
 * the OpenSSLMAC base receives.
 */
#include "ostrel/crypto/CMAC.h"

#include <openssl/evp.h>

#include "MACContext.h"
#include "ostrel/crypto/InvalidArgument.h"

namespace ostrel {
namespace crypto {
namespace {

std::unique_ptr<MACContext> NewContext(const SymmetricKey::SharedPtr& key,
                                       const EVP_CIPHER* cipher) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(key && cipher != nullptr);
  return std::make_unique<MACContext>(MACContext::CMAC(key->GetKey(), key->GetKeyLength(), cipher));
}

}  // namespace

// key is used twice and not moved, because the order in which the two base arguments are evaluated
// is unspecified.
CMAC::CMAC(SymmetricKey::SharedPtr key, const EVP_CIPHER* cipher_)
    : OpenSSLMAC(key, NewContext(key, cipher_)), cipher(cipher_) {}

// The MAC is one cipher block long, so 16 bytes for AES.
std::size_t CMAC::GetMACLength() const {
  return static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher));
}

}  // namespace crypto
}  // namespace ostrel
