#pragma once
// CipherSuite: the library's tables of the symmetric ciphers and message digests it supports,
// each name with its OpenSSL object, and the lookups between names, table positions and
// objects. A cipher's position is stored in messages, so positions keep their meaning. The
// tables never change; any thread may call.

#include <openssl/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace ostrel {
namespace crypto {

class CipherSuite {
 public:
  // The cipher names in table order: "AES-256-GCM", "AES-192-GCM", "AES-128-GCM",
  // "AES-256-CBC", "AES-192-CBC", "AES-128-CBC". Built on the first call, kept for the
  // process's life.
  static const std::vector<std::string>& GetCiphers();
  // The digest names in table order: "SHA2-512", "SHA2-384", "SHA2-256". Same lifetime.
  static const std::vector<std::string>& GetMessageDigests();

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
};

}  // namespace crypto
}  // namespace ostrel
