#pragma once
// Helpers of the key-exchange and key-ring tests: the fixture keys and parameters, the bytes a
// parameter object's signature covers, and keys written where the openssl tool reads them.
// One test thread uses them.

#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <fstream>
#include <string>

#include "KeyFormTestUtil.h"
#include "ostrel/crypto/EC.h"
#include "ostrel/crypto/KeyExchange.h"
#include "ostrel/crypto/OpenSSLAsymmetricKey.h"
#include "ostrel/crypto/OpenSSLParams.h"

namespace ostrel {
namespace crypto {
namespace test {

inline AsymmetricKey::SharedPtr FixtureRSAKey() {
  return OpenSSLAsymmetricKey::LoadPrivateKeyFromFile(DataPath("rsa_key.pem"), "PEM", nullptr,
                                                      nullptr, ID(), "rsa", "");
}

inline AsymmetricKey::SharedPtr PublicOf(const AsymmetricKey::SharedPtr& key) {
  return key->GetPublicKey(ID(), key->GetName() + " public", "");
}

// The same key under another id (the public key of a pair carries the private key's id, so
// that a signature's key id names it).
inline AsymmetricKey::SharedPtr PublicWithId(const AsymmetricKey::SharedPtr& key) {
  return key->GetPublicKey(key->GetID(), key->GetName(), "");
}

inline Params::SharedPtr FixtureDHParams() {
  return OpenSSLParams::LoadFromFile(DataPath("dh_params.pem"), EVP_PKEY_DH, nullptr, nullptr, ID(),
                                     "ffdhe2048", "");
}

inline Params::SharedPtr NamedP256() { return EC::ParamsFromNamedCurve(NID_X9_62_prime256v1); }

// The bytes a parameter object's signature covers: its Id, then everything its body holds
// behind the four signature-related base fields.
inline std::string SignedBytesOf(const KeyExchange::Params& params) {
  const std::string body = BodyOf(params);
  const std::size_t base = params.KeyExchange::Params::Size();
  return body.substr(0, ID::SIZE) + body.substr(base);
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Writes a public OpenSSL key as a "PUBLIC KEY" PEM file.
inline void SavePublicKey(const AsymmetricKey::SharedPtr& key, const std::string& path) {
  dynamic_cast<const OpenSSLAsymmetricKey&>(*PublicOf(key))
      .Save(path, nullptr, nullptr, 0, nullptr, nullptr);
}

}  // namespace test
}  // namespace crypto
}  // namespace ostrel
