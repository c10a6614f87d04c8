/*
 * Forwards each step of a MAC computation to the MACContext it owns, and shares ownership of the
 * key for as long as it lives.
 */
#include "ostrel/crypto/OpenSSLMAC.h"

#include "MACContext.h"

namespace ostrel {
namespace crypto {

OpenSSLMAC::OpenSSLMAC(SymmetricKey::SharedPtr key_, std::unique_ptr<MACContext> ctx_)
    : key(std::move(key_)), ctx(std::move(ctx_)) {}

OpenSSLMAC::~OpenSSLMAC() = default;

void OpenSSLMAC::Init() { ctx->Init(); }

void OpenSSLMAC::Update(const void* buffer, std::size_t length) { ctx->Update(buffer, length); }

std::size_t OpenSSLMAC::Final(void* output) { return ctx->Final(output); }

}  // namespace crypto
}  // namespace ostrel
