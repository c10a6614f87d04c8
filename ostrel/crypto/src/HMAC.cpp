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

HMAC::HMAC(SymmetricKey::SharedPtr key_, const EVP_MD* md_)
    : key(std::move(key_)), md(md_), ctx(NewContext(key, md)) {}

HMAC::~HMAC() = default;

std::size_t HMAC::GetMACLength() const { return GetMDLength(md); }

void HMAC::Init() { ctx->Init(); }

void HMAC::Update(const void* buffer, std::size_t length) { ctx->Update(buffer, length); }

std::size_t HMAC::Final(void* output) { return ctx->Final(output); }

}  // namespace crypto
}  // namespace ostrel
