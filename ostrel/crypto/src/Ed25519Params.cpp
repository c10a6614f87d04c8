/*
 * Makes new Ed25519 private keys: CreateKey fills a temporary secure buffer and hands it to the
 * key's constructor. The object itself passes only an ID, a name and a description to its base, as
 * Ed25519 has no further parameters to choose.
 */
#include "ostrel/crypto/Ed25519Params.h"

#include "ostrel/crypto/Curve25519.h"
#include "ostrel/crypto/Ed25519AsymmetricKey.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/crypto/SecureHeap.h"
#include "ostrel/util/SecureString.h"

namespace ostrel {
namespace crypto {
namespace {

constexpr const char TYPE[] = "Ed25519Params";
constexpr util::ui16 VERSION = 1;

}  // namespace

OSTREL_CRYPTO_IMPLEMENT_SECURE_HEAP(Ed25519Params)

Ed25519Params::Ed25519Params() : Params(ID(), std::string(), std::string()) {}

Ed25519Params::Ed25519Params(const ID& id_, std::string name_, std::string description_)
    : Params(id_, std::move(name_), std::move(description_)) {}

const char* Ed25519Params::GetKeyType() const { return KeyType::Ed25519; }

AsymmetricKey::SharedPtr Ed25519Params::CreateKey(const ID& id_, const std::string& name_,
                                                  const std::string& description_) const {
  // 64 bytes are what the key's constructor reads when isPrivate is true, with the public key
  // expected in the last 32.
  util::SecureVector<unsigned char> key(64);
  Ed25519::CreateKey(key.data());
  return AsymmetricKey::SharedPtr(
      new Ed25519AsymmetricKey(key.data(), true, id_, name_, description_));
}

const char* Ed25519Params::Type() const { return TYPE; }

util::ui16 Ed25519Params::Version() const { return VERSION; }

void Ed25519Params::StaticInit() { RegisterType<Ed25519Params>(TYPE); }

}  // namespace crypto
}  // namespace ostrel
