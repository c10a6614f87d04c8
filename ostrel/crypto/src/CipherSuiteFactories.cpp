/*
 * Turns the algorithm names held by a CipherSuite into working objects: keys, ciphers, MACs,
 * digests, authenticators and key exchanges. The strings cipher, messageDigest, authenticator and
 * keyExchange are looked up again on each call, so the methods keep no state of their own and need
 * no order among them. The getters that take a key or params check its type or length against the
 * suite before they build anything, and the Verify methods let a caller ask much the same
 * questions and get a bool instead of a failed argument check.
 */
#include <openssl/evp.h>

#include "ostrel/crypto/CMAC.h"
#include "ostrel/crypto/CipherSuite.h"
#include "ostrel/crypto/DHEKeyExchange.h"
#include "ostrel/crypto/DSA.h"
#include "ostrel/crypto/EC.h"
#include "ostrel/crypto/HMAC.h"
#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/crypto/RSA.h"
#include "ostrel/crypto/RSAKeyExchange.h"
#include "ostrel/util/Exception.h"

namespace ostrel {
namespace crypto {
namespace {

// Whether a key type suits an authenticator: "ECDSA" signs with EC and Ed25519 keys, the
// others with keys of their own name.
bool FitsAuthenticator(const std::string& authenticator, const char* keyType) {
  // An Ed25519 key passes under two names, "ECDSA" and "Ed25519", while an EC key passes under
  // "ECDSA" alone. An unknown or empty name falls through to false, so no key fits it.
  if (authenticator == "ECDSA") return keyType == KeyType::EC || keyType == KeyType::Ed25519;
  if (authenticator == "DSA") return keyType == KeyType::DSA;
  if (authenticator == "RSA") return keyType == KeyType::RSA;
  if (authenticator == "Ed25519") return keyType == KeyType::Ed25519;
  return false;
}

// "RSA" is absent because that exchange starts from a key, not from params; VerifyKeyExchangeKey
// judges it instead.
bool FitsKeyExchangeParams(const std::string& keyExchange, const char* keyType) {
  if (keyExchange == "ECDHE") return keyType == KeyType::EC || keyType == KeyType::X25519;
  if (keyExchange == "DHE") return keyType == KeyType::DH;
  return false;
}

}  // namespace

// The key length follows from the cipher name, so keys derived by either exchange have the length
// that GetCipher and GetCMAC ask for.
std::size_t CipherSuite::_CipherKeyLength() const {
  return GetCipherKeyLength(GetOpenSSLCipher(cipher));
}

// Makes a key from a length, which suits DSA and RSA. DSA first generates params of that length
// and then a key on them; publicExponent is used by the RSA branch alone, which takes it over.
AsymmetricKey::SharedPtr CipherSuite::CreateAuthenticatorKey(std::size_t keyLength,
                                                             BIGNUMPtr publicExponent, const ID& id,
                                                             const std::string& name,
                                                             const std::string& description) const {
  // These two take their size from a curve, so they belong to the overload with a curve name and
  // are refused here, apart from names that are not known at all.
  if (authenticator == "ECDSA" || authenticator == "Ed25519") {
    OSTREL_UTIL_THROW_MESSAGE("Invalid authenticator: %s", authenticator.c_str());
  }
  if (authenticator == "DSA") {
    return DSA::ParamsFromKeyLength(keyLength)->CreateKey(id, name, description);
  }
  if (authenticator == "RSA") {
    return RSA::CreateKey(keyLength, std::move(publicExponent), id, name, description);
  }
  OSTREL_UTIL_THROW_MESSAGE("Unknown authenticator: %s", authenticator.c_str());
}

// The counterpart for curve keys. The new key gets a default ID and an empty name and description.
AsymmetricKey::SharedPtr CipherSuite::CreateAuthenticatorKey(const std::string& curveName) const {
  if (authenticator != "ECDSA" && authenticator != "Ed25519") {
    OSTREL_UTIL_THROW_MESSAGE("Invalid authenticator: %s", authenticator.c_str());
  }
  return EC::ParamsFromCurveName(curveName)->CreateKey(ID(), std::string(), std::string());
}

Authenticator::SharedPtr CipherSuite::GetAuthenticator(AsymmetricKey::SharedPtr key) const {
  OSTREL_CRYPTO_CHECK_ARGUMENT(key && FitsAuthenticator(authenticator, key->GetKeyType()));
  return Authenticator::SharedPtr(new Authenticator(key, GetMessageDigest()));
}

Cipher::SharedPtr CipherSuite::GetCipher(SymmetricKey::SharedPtr key) const {
  OSTREL_CRYPTO_CHECK_ARGUMENT(key && key->GetKeyLength() == _CipherKeyLength());
  return Cipher::SharedPtr(
      new Cipher(key, GetOpenSSLCipher(cipher), GetOpenSSLMessageDigest(messageDigest)));
}

// HMAC accepts a key of any length, so a null key is the one thing refused, in contrast to
// GetCMAC, whose key drives the block cipher and must have its exact key length.
MAC::SharedPtr CipherSuite::GetHMAC(SymmetricKey::SharedPtr key) const {
  OSTREL_CRYPTO_CHECK_ARGUMENT(key);
  return MAC::SharedPtr(new HMAC(key, GetOpenSSLMessageDigest(messageDigest)));
}

MAC::SharedPtr CipherSuite::GetCMAC(SymmetricKey::SharedPtr key) const {
  OSTREL_CRYPTO_CHECK_ARGUMENT(key && key->GetKeyLength() == _CipherKeyLength());
  return MAC::SharedPtr(new CMAC(key, GetOpenSSLCipher(cipher)));
}

MessageDigest::SharedPtr CipherSuite::GetMessageDigest() const {
  return MessageDigest::SharedPtr(new MessageDigest(GetOpenSSLMessageDigest(messageDigest)));
}

KeyExchange::SharedPtr CipherSuite::GetDHEKeyExchange(const ID& id, Params::SharedPtr params,
                                                      const void* salt, std::size_t saltLength,
                                                      std::size_t count, const ID& keyId,
                                                      const std::string& keyName,
                                                      const std::string& keyDescription) const {
  // The params are tested for null before their type is read. The exchange built here is the
  // initiating side; the answering side is built from the params it receives.
  OSTREL_CRYPTO_CHECK_ARGUMENT(params && FitsKeyExchangeParams(keyExchange, params->GetKeyType()));
  return KeyExchange::SharedPtr(new DHEKeyExchange(id, params, salt, saltLength, _CipherKeyLength(),
                                                   GetOpenSSLMessageDigest(messageDigest), count,
                                                   keyId, keyName, keyDescription));
}

KeyExchange::SharedPtr CipherSuite::GetRSAKeyExchange(const ID& id, AsymmetricKey::SharedPtr key,
                                                      std::size_t secretLength, const void* salt,
                                                      std::size_t saltLength, std::size_t count,
                                                      const ID& keyId, const std::string& keyName,
                                                      const std::string& keyDescription) const {
  OSTREL_CRYPTO_CHECK_ARGUMENT(key && VerifyKeyExchangeKey(*key));
  return KeyExchange::SharedPtr(new RSAKeyExchange(
      id, key, secretLength, salt, saltLength, _CipherKeyLength(),
      GetOpenSSLMessageDigest(messageDigest), count, keyId, keyName, keyDescription));
}

bool CipherSuite::VerifyAuthenticatorKey(const AsymmetricKey& key) const {
  return FitsAuthenticator(authenticator, key.GetKeyType());
}

// RSA yields false: CreateAuthenticatorKey makes RSA keys straight from a length and exponent, so
// there are no params to match.
bool CipherSuite::VerifyAuthenticatorParams(const Params& params) const {
  const char* type = params.GetKeyType();
  if (authenticator == "ECDSA") return type == KeyType::EC || type == KeyType::Ed25519;
  if (authenticator == "Ed25519") return type == KeyType::Ed25519;
  if (authenticator == "DSA") return type == KeyType::DSA;
  return false;
}

bool CipherSuite::VerifyKeyExchangeKey(const AsymmetricKey& key) const {
  return keyExchange == "RSA" && key.GetKeyType() == KeyType::RSA;
}

bool CipherSuite::VerifyKeyExchangeParams(const Params& params) const {
  return FitsKeyExchangeParams(keyExchange, params.GetKeyType());
}

bool CipherSuite::VerifyCipherKey(const SymmetricKey& key) const {
  return key.GetKeyLength() == _CipherKeyLength();
}

// With hmac set the key length does not matter and the cipher is not even looked up; otherwise the
// key is held to the CMAC rule.
bool CipherSuite::VerifyMACKey(const SymmetricKey& key, bool hmac) const {
  return hmac || VerifyCipherKey(key);
}

}  // namespace crypto
}  // namespace ostrel
