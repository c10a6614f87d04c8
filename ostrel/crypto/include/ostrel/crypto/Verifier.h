#pragma once
// Verifier: checks a signature over a stream of bytes with a public key and a message digest;
// the kind is chosen by the key's type through a process-wide map (RSA, DSA and EC keys:
// OpenSSLVerifier; Ed25519 keys: Ed25519Verifier). One check is Init, any number of Update,
// Final. One thread at a time uses an object; the map is filled once by the
// process's OpenSSL set-up (OpenSSLInit) and only read afterwards.

#include <cstddef>
#include <map>
#include <string>

#include "ostrel/crypto/AsymmetricKey.h"
#include "ostrel/crypto/MessageDigest.h"
#include "ostrel/util/RefCounted.h"

namespace ostrel {
namespace crypto {

class Verifier : public virtual util::RefCounted {
 public:
  using SharedPtr = util::RefCounted::SharedPtr<Verifier>;
  // Makes a verifier of the key and digest; runs once per verifier made.
  using Factory = SharedPtr (*)(const AsymmetricKey::SharedPtr& key,
                                const MessageDigest::SharedPtr& messageDigest);
  using Map = std::map<std::string, Factory>;

  // Keeps both; a null key or digest throws Exception 87.
  Verifier(AsymmetricKey::SharedPtr key_, MessageDigest::SharedPtr messageDigest_);

  // The verifier of the key's type (its constructor's checks apply), or null for a type
  // without one. A null key throws Exception 87.
  static SharedPtr Get(const AsymmetricKey::SharedPtr& key,
                       const MessageDigest::SharedPtr& messageDigest);
  static Map& GetMap();
  // Registers one kind; a name already present throws -1 "%s is already registered.".
  struct MapInitializer {
    MapInitializer(const std::string& keyType, Factory factory);
  };

  virtual void Init() = 0;
  // A null buffer or a length of 0 throws Exception 87.
  virtual void Update(const void* buffer, std::size_t bufferLength) = 0;
  // Whether the signature is valid for the bytes fed since Init; a bad signature is false,
  // never an exception.
  virtual bool Final(const void* signature, std::size_t signatureLength) = 0;

 protected:
  const AsymmetricKey::SharedPtr key;
  const MessageDigest::SharedPtr messageDigest;
};

}  // namespace crypto
}  // namespace ostrel
