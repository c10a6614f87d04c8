/*
 * Checks and stores the key and digest of a verifier, and creates verifiers through a registry of
 * factories that MapInitializer fills by key type.
 */
#include "ostrel/crypto/Verifier.h"

#include "KindRegistry.h"
#include "ostrel/crypto/InvalidArgument.h"

namespace ostrel {
namespace crypto {

Verifier::Verifier(AsymmetricKey::SharedPtr key_, MessageDigest::SharedPtr messageDigest_)
    : key(std::move(key_)), messageDigest(std::move(messageDigest_)) {
  // Tests the members, because the parameters have already been moved from.
  OSTREL_CRYPTO_CHECK_ARGUMENT(key && messageDigest);
}

Verifier::SharedPtr Verifier::Get(const AsymmetricKey::SharedPtr& key,
                                  const MessageDigest::SharedPtr& messageDigest) {
  return FindKind<Verifier>(key, messageDigest);
}

Verifier::Map& Verifier::GetMap() {
  // Built on the first call, so registrations made during static initialisation find it whatever
  // order the files are initialised in.
  static Map* const map = new Map;
  return *map;
}

Verifier::MapInitializer::MapInitializer(const std::string& keyType, Factory factory) {
  InsertKind<Verifier>(keyType, factory, "%s is already registered.");
}

}  // namespace crypto
}  // namespace ostrel
