#pragma once
// CipherSuite: the four algorithms two parties use together (a key exchange, an authenticator, a
// symmetric cipher and a message digest), written "ECDHE_ECDSA_AES-256-GCM_SHA2-512". A plain
// copyable value that is always valid (or the empty suite) once built; it makes the keys and
// objects it implies and tells whether a key or parameter set fits it. Also the library's
// tables of names with their OpenSSL objects; a cipher's position is stored in messages, so
// positions keep their meaning. The tables never change; any thread may call the statics, and
// a suite may be read from several threads when nobody assigns it.

#include <openssl/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "ostrel/crypto/AsymmetricKey.h"
#include "ostrel/crypto/Authenticator.h"
#include "ostrel/crypto/Cipher.h"
#include "ostrel/crypto/ID.h"
#include "ostrel/crypto/KeyExchange.h"
#include "ostrel/crypto/MAC.h"
#include "ostrel/crypto/MessageDigest.h"
#include "ostrel/crypto/OpenSSLDeleters.h"
#include "ostrel/crypto/Params.h"
#include "ostrel/crypto/SymmetricKey.h"
#include "ostrel/util/Serializer.h"

namespace ostrel {
namespace crypto {

class CipherSuite {
 public:
  // ECDHE_ECDSA_AES-256-GCM_SHA2-512, RSA_RSA_AES-128-CBC_SHA2-256 and "___".
  static const CipherSuite Strongest;
  static const CipherSuite Weakest;
  static const CipherSuite Empty;

  // The empty suite (four empty names).
  CipherSuite() = default;
  // Each validating constructor and assignment throws -1 "Invalid cipher suite: %s" (the
  // suite's text, or the text given to the text forms) when the result is not valid.
  CipherSuite(std::string keyExchange_, std::string authenticator_, std::string cipher_,
              std::string messageDigest_);
  CipherSuite(const CipherSuite& other);
  // The four names as serializer strings in field order.
  explicit CipherSuite(util::Serializer& serializer);
  explicit CipherSuite(const std::string& cipherSuite);
  CipherSuite& operator=(const CipherSuite& other);
  CipherSuite& operator=(const std::string& cipherSuite);

  // Replaces the names from the text form (three "_"; "", "_" and "___" are the empty suite).
  // An invalid result throws and leaves the parsed names in place.
  void Parse(const std::string& cipherSuite);
  // Every name in its table (the digest allowed with the authenticator), or all four empty.
  bool IsValid() const;
  // The names joined by "_".
  std::string ToString() const;

  // The binary form: four serializer strings. ReadUnchecked takes the names as they stand.
  std::size_t Size() const;
  void Write(util::Serializer& serializer) const;
  void ReadUnchecked(util::Serializer& serializer);

  std::string keyExchange;
  std::string authenticator;
  std::string cipher;
  std::string messageDigest;

  // The table names in table order; each list is built on the first call and kept for the
  // process's life. GetCiphers: "AES-256-GCM", "AES-192-GCM", "AES-128-GCM", "AES-256-CBC",
  // "AES-192-CBC", "AES-128-CBC". GetMessageDigests: "SHA2-512", "SHA2-384", "SHA2-256".
  static const std::vector<std::string>& GetKeyExchanges();
  static const std::vector<std::string>& GetAuthenticators();
  static const std::vector<std::string>& GetCiphers();
  static const std::vector<std::string>& GetMessageDigests();
  // All 216 valid suites; the suite at ((k * 4 + a) * 6 + c) * 3 + d holds the table entries
  // k, a, c and d.
  static const std::vector<CipherSuite>& GetCipherSuites();

  // The OpenSSL cipher at a table position; null above 5.
  static const EVP_CIPHER* GetOpenSSLCipherByIndex(std::size_t index);
  // The OpenSSL cipher of a table name (exact comparison, case matters); null for another.
  static const EVP_CIPHER* GetOpenSSLCipher(const std::string& name);
  // The table name of an OpenSSL cipher object (compared by identity); empty for another.
  static std::string GetOpenSSLCipherName(const EVP_CIPHER* cipher);
  // The OpenSSL digest of a table name (exact comparison); null for another, such as "SHA256".
  static const EVP_MD* GetOpenSSLMessageDigest(const std::string& name);
  // The table name of an OpenSSL digest object (by identity); empty for another, such as SHA-1.
  static std::string GetOpenSSLMessageDigestName(const EVP_MD* md);

  // A new private signing key for a "DSA" (parameters of keyLength bits; the exponent is not
  // used) or "RSA" authenticator, with the caller's identity. "ECDSA" and "Ed25519" throw -1
  // "Invalid authenticator: %s", another name -1 "Unknown authenticator: %s".
  AsymmetricKey::SharedPtr CreateAuthenticatorKey(std::size_t keyLength, BIGNUMPtr publicExponent,
                                                  const ID& id, const std::string& name,
                                                  const std::string& description) const;
  // A new private key on the named curve for an "ECDSA" or "Ed25519" authenticator; another
  // authenticator throws -1 "Invalid authenticator: %s", an unknown curve the curve table's
  // error.
  AsymmetricKey::SharedPtr CreateAuthenticatorKey(const std::string& curveName) const;

  // New objects of the suite's algorithms. A null key, a key that does not fit (its type for
  // the authenticator, its length for the cipher and CMAC) or the empty suite throws
  // Exception 87.
  Authenticator::SharedPtr GetAuthenticator(AsymmetricKey::SharedPtr key) const;
  Cipher::SharedPtr GetCipher(SymmetricKey::SharedPtr key) const;
  MAC::SharedPtr GetHMAC(SymmetricKey::SharedPtr key) const;
  MAC::SharedPtr GetCMAC(SymmetricKey::SharedPtr key) const;
  MessageDigest::SharedPtr GetMessageDigest() const;

  // The initiating side of the suite's key exchange, deriving a key of the cipher's key length
  // with the suite's digest. DHE: "ECDHE" takes EC or X25519 parameters, "DHE" DH parameters.
  // RSA: an "RSA" suite and the receiver's RSA public key. Anything else throws Exception 87;
  // the exchange's own checks apply.
  KeyExchange::SharedPtr GetDHEKeyExchange(const ID& id, Params::SharedPtr params, const void* salt,
                                           std::size_t saltLength, std::size_t count,
                                           const ID& keyId, const std::string& keyName,
                                           const std::string& keyDescription) const;
  KeyExchange::SharedPtr GetRSAKeyExchange(const ID& id, AsymmetricKey::SharedPtr key,
                                           std::size_t secretLength, const void* salt,
                                           std::size_t saltLength, std::size_t count,
                                           const ID& keyId, const std::string& keyName,
                                           const std::string& keyDescription) const;

  // Whether an item fits the suite, as the key ring asks before filing it.
  bool VerifyAuthenticatorKey(const AsymmetricKey& key) const;
  // "ECDSA" takes EC and Ed25519 parameters, "Ed25519" Ed25519 parameters, "DSA" DSA ones.
  bool VerifyAuthenticatorParams(const Params& params) const;
  bool VerifyKeyExchangeKey(const AsymmetricKey& key) const;
  bool VerifyKeyExchangeParams(const Params& params) const;
  // The key's length is the cipher's key length; Exception 87 on a suite without a cipher.
  bool VerifyCipherKey(const SymmetricKey& key) const;
  // Any key for an HMAC; as VerifyCipherKey for a CMAC.
  bool VerifyMACKey(const SymmetricKey& key, bool hmac) const;

 private:
  // Throws -1 "Invalid cipher suite: %s" with text unless the suite is valid.
  void _Validate(const std::string& text) const;
  // The suite's OpenSSL cipher's key length; Exception 87 when it names none.
  std::size_t _CipherKeyLength() const;
};

}  // namespace crypto
}  // namespace ostrel
