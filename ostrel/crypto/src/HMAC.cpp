/*
 * Builds an HMAC from a symmetric key and a digest, leaving the computation to OpenSSLMAC.
 */
#include "ostrel/crypto/HMAC.h"

#include "MACContext.h"
#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLUtils.h"

namespace ostrel {
namespace crypto {
namespace {

std::unique_ptr<MACContext> NewContext(const SymmetricKey::SharedPtr& key, const EVP_MD* md) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(key && md != nullptr);
  return std::make_unique<MACContext>(MACContext::HMAC(key->GetKey(), key->GetKeyLength(), md));
}

}  // namespace

// key is not moved into the base: the arguments are evaluated in no fixed order, and NewContext
// still needs it.
HMAC::HMAC(SymmetricKey::SharedPtr key, const EVP_MD* md_)
    : OpenSSLMAC(key, NewContext(key, md_)), md(md_) {}

std::size_t HMAC::GetMACLength() const { return GetMDLength(md); }

}  // namespace crypto
}  // namespace ostrel
