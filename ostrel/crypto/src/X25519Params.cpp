/*
 * Makes new private X25519 keys. The curve is fixed, so CreateKey uses no state of the object, and
 * the constructors only pass the ID, name and description to the base.
 */
#include "ostrel/crypto/X25519Params.h"

#include "ostrel/crypto/Curve25519.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/crypto/SecureHeap.h"
#include "ostrel/crypto/X25519AsymmetricKey.h"
#include "ostrel/util/SecureString.h"

namespace ostrel {
namespace crypto {
namespace {

constexpr const char TYPE[] = "X25519Params";
constexpr util::ui16 VERSION = 1;

}  // namespace

OSTREL_CRYPTO_IMPLEMENT_SECURE_HEAP(X25519Params)

X25519Params::X25519Params() : Params(ID(), std::string(), std::string()) {}

X25519Params::X25519Params(const ID& id_, std::string name_, std::string description_)
    : Params(id_, std::move(name_), std::move(description_)) {}

const char* X25519Params::GetKeyType() const { return KeyType::X25519; }

AsymmetricKey::SharedPtr X25519Params::CreateKey(const ID& id_, const std::string& name_,
                                                 const std::string& description_) const {
  // The key is generated into a secure buffer instead of a plain array; 32 bytes is what the key
  // constructor copies.
  util::SecureVector<unsigned char> key(32);
  X25519::CreateKey(key.data());
  // The new object takes a copy, so the buffer may go when this returns. The true marks the key as
  // private.
  return AsymmetricKey::SharedPtr(
      new X25519AsymmetricKey(key.data(), true, id_, name_, description_));
}

const char* X25519Params::Type() const { return TYPE; }

util::ui16 X25519Params::Version() const { return VERSION; }

void X25519Params::StaticInit() { RegisterType<X25519Params>(TYPE); }

}  // namespace crypto
}  // namespace ostrel
