/*
 * Pairs a key with a digest for signing and keeps a registry from key type to the factory of the
 * matching signer.
 */
#include "ostrel/crypto/Signer.h"

#include "KindRegistry.h"
#include "ostrel/crypto/InvalidArgument.h"

namespace ostrel {
namespace crypto {

Signer::Signer(AsymmetricKey::SharedPtr key_, MessageDigest::SharedPtr messageDigest_)
    : key(std::move(key_)), messageDigest(std::move(messageDigest_)) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(key && messageDigest);
}

Signer::SharedPtr Signer::Get(const AsymmetricKey::SharedPtr& key,
                              const MessageDigest::SharedPtr& messageDigest) {
  return FindKind<Signer>(key, messageDigest);
}

Signer::Map& Signer::GetMap() {
  // Created on first use, so static initializers can register in any order, and never deleted, so
  // it outlives other static objects.
  static Map* const map = new Map;
  return *map;
}

Signer::MapInitializer::MapInitializer(const std::string& keyType, Factory factory) {
  InsertKind<Signer>(keyType, factory, "%s is already registered.");
}

util::Buffer Signer::Final() {
  util::Buffer signature(util::LittleEndian, static_cast<std::size_t>(key->GetKeyLength()));
  // Only the bytes the pointer form reports become readable, not the whole buffer.
  signature.AdvanceWriteOffset(Final(signature.data));
  return signature;
}

}  // namespace crypto
}  // namespace ostrel
