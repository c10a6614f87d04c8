#pragma once
// The process-wide maps of signer and verifier kinds by key type, shared by Signer and Verifier
// (Kind): lookup, insertion and the once-per-process registration of the library's kinds.
// Internal to the library. Registration may run on any thread; lookups follow it.

#include <atomic>
#include <string>

#include "ostrel/crypto/AsymmetricKey.h"
#include "ostrel/crypto/Ed25519AsymmetricKey.h"
#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/MessageDigest.h"
#include "ostrel/crypto/OpenSSLAsymmetricKey.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/LockGuard.h"
#include "ostrel/util/SpinLock.h"

namespace ostrel {
namespace crypto {

// The factory of a concrete kind.
template <typename Concrete, typename Kind>
typename Kind::SharedPtr MakeKind(const AsymmetricKey::SharedPtr& key,
                                  const MessageDigest::SharedPtr& messageDigest) {
  return typename Kind::SharedPtr(new Concrete(key, messageDigest));
}

// Adds keyType to Kind's map; throws -1 FormatString (format, keyType) when it is present.
template <typename Kind>
void InsertKind(const std::string& keyType, typename Kind::Factory factory, const char* format) {
  if (!Kind::GetMap().emplace(keyType, factory).second) {
    OSTREL_UTIL_THROW_MESSAGE(format, keyType.c_str());
  }
}

// Registers the library's kinds of Kind once per process: OpenSSLKind for RSA, DSA and EC,
// Ed25519Kind for Ed25519. A failed registration throws and may be retried.
template <typename Kind, typename OpenSSLKind, typename Ed25519Kind>
void RegisterKinds() {
  static util::SpinLock lock;
  static std::atomic<bool> done{false};
  if (done.load(std::memory_order_acquire)) return;
  util::LockGuard<util::SpinLock> guard(lock);
  if (done.load(std::memory_order_relaxed)) return;
  for (const char* keyType : {KeyType::RSA, KeyType::DSA, KeyType::EC}) {
    OpenSSLKind::StaticInit(keyType);
  }
  InsertKind<Kind>(KeyType::Ed25519, &MakeKind<Ed25519Kind, Kind>, "'%s' is already registered.");
  done.store(true, std::memory_order_release);
}

// OpenSSL's key of an OpenSSLAsymmetricKey of type RSA, DSA or EC that is private (or public,
// as wanted); Exception 87 for any other key.
inline EVP_PKEY* SigningKeyOf(const AsymmetricKey::SharedPtr& key, bool wantPrivate) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(key && key->IsPrivate() == wantPrivate);
  const char* type = key->GetKeyType();
  OSTREL_CRYPTO_CHECK_ARGUMENT(type == KeyType::RSA || type == KeyType::DSA || type == KeyType::EC);
  const auto* openSSLKey = dynamic_cast<const OpenSSLAsymmetricKey*>(key.Get());
  OSTREL_CRYPTO_CHECK_ARGUMENT(openSSLKey != nullptr);
  return openSSLKey->GetKey();
}

// A private (or public, as wanted) Ed25519AsymmetricKey; Exception 87 for any other key.
inline const Ed25519AsymmetricKey& Ed25519KeyOf(const AsymmetricKey::SharedPtr& key,
                                                bool wantPrivate) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(key && key->IsPrivate() == wantPrivate &&
                               key->GetKeyType() == KeyType::Ed25519);
  const auto* ed25519 = dynamic_cast<const Ed25519AsymmetricKey*>(key.Get());
  OSTREL_CRYPTO_CHECK_ARGUMENT(ed25519 != nullptr);
  return *ed25519;
}

// The kind of the key's type, or null when none is registered.
template <typename Kind>
typename Kind::SharedPtr FindKind(const AsymmetricKey::SharedPtr& key,
                                  const MessageDigest::SharedPtr& messageDigest) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(key);
  const auto& map = Kind::GetMap();
  const auto found = map.find(key->GetKeyType());
  return found != map.end() ? found->second(key, messageDigest) : typename Kind::SharedPtr();
}

}  // namespace crypto
}  // namespace ostrel
