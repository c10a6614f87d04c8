#pragma once
// Signer: turns a stream of bytes into a signature with a private key and a message digest;
// the kind is chosen by the key's type through a process-wide map (RSA, DSA and EC keys:
// OpenSSLSigner; Ed25519 keys: Ed25519Signer). One signature is Init, any number of Update,
// Final; an object makes any number in turn. One thread at a time uses an object; the map is
// filled once by the process's OpenSSL set-up (OpenSSLInit) and only read afterwards.

#include <cstddef>
#include <map>
#include <string>

#include "ostrel/crypto/AsymmetricKey.h"
#include "ostrel/crypto/MessageDigest.h"
#include "ostrel/util/Buffer.h"
#include "ostrel/util/RefCounted.h"

namespace ostrel {
namespace crypto {

class Signer : public virtual util::RefCounted {
 public:
  using SharedPtr = util::RefCounted::SharedPtr<Signer>;
  // Makes a signer of the key and digest; runs once per signer made.
  using Factory = SharedPtr (*)(const AsymmetricKey::SharedPtr& key,
                                const MessageDigest::SharedPtr& messageDigest);
  // Key-type name to factory, in byte order of the names.
  using Map = std::map<std::string, Factory>;

  // Keeps both; a null key or digest throws Exception 87.
  Signer(AsymmetricKey::SharedPtr key_, MessageDigest::SharedPtr messageDigest_);

  // The signer of the key's type (its constructor's checks apply), or null for a type without
  // one (DH, X25519, HMAC, CMAC). A null key throws Exception 87.
  static SharedPtr Get(const AsymmetricKey::SharedPtr& key,
                       const MessageDigest::SharedPtr& messageDigest);
  // The map, created on first use and kept for the process's life.
  static Map& GetMap();
  // Registers one kind: constructing one adds keyType; a name already present throws -1 "%s is
  // already registered.".
  struct MapInitializer {
    MapInitializer(const std::string& keyType, Factory factory);
  };

  // Starts a new signature.
  virtual void Init() = 0;
  // Feeds bytes; a null buffer or a length of 0 throws Exception 87.
  virtual void Update(const void* buffer, std::size_t bufferLength) = 0;
  // Writes the signature (room: the key length in bits, taken as bytes) and returns its length.
  virtual std::size_t Final(void* signature) = 0;
  // The signature in a little-endian buffer whose readable bytes are exactly the signature.
  util::Buffer Final();

 protected:
  const AsymmetricKey::SharedPtr key;
  const MessageDigest::SharedPtr messageDigest;
};

}  // namespace crypto
}  // namespace ostrel
