#include "ostrel/crypto/CipherSuite.h"

#include <openssl/evp.h>

namespace ostrel {
namespace crypto {
namespace {

// OpenSSL's built-in objects are process-wide constants, so the tables hold their getters.
struct CipherEntry {
  const char* name;
  const EVP_CIPHER* (*get)();
};
constexpr CipherEntry CIPHERS[] = {
    {"AES-256-GCM", EVP_aes_256_gcm}, {"AES-192-GCM", EVP_aes_192_gcm},
    {"AES-128-GCM", EVP_aes_128_gcm}, {"AES-256-CBC", EVP_aes_256_cbc},
    {"AES-192-CBC", EVP_aes_192_cbc}, {"AES-128-CBC", EVP_aes_128_cbc},
};

struct DigestEntry {
  const char* name;
  const EVP_MD* (*get)();
};
constexpr DigestEntry DIGESTS[] = {
    {"SHA2-512", EVP_sha512},
    {"SHA2-384", EVP_sha384},
    {"SHA2-256", EVP_sha256},
};

template <typename Entry, std::size_t N>
std::vector<std::string> Names(const Entry (&table)[N]) {
  std::vector<std::string> names;
  for (const Entry& entry : table) names.emplace_back(entry.name);
  return names;
}

template <typename Object, typename Entry, std::size_t N>
const Object* ObjectOfName(const Entry (&table)[N], const std::string& name) {
  for (const Entry& entry : table) {
    if (name == entry.name) return entry.get();
  }
  return nullptr;
}

template <typename Object, typename Entry, std::size_t N>
std::string NameOfObject(const Entry (&table)[N], const Object* object) {
  for (const Entry& entry : table) {
    if (object != nullptr && object == entry.get()) return entry.name;
  }
  return std::string();
}

}  // namespace

const std::vector<std::string>& CipherSuite::GetCiphers() {
  static const std::vector<std::string>* const names = new std::vector<std::string>(Names(CIPHERS));
  return *names;
}

const std::vector<std::string>& CipherSuite::GetMessageDigests() {
  static const std::vector<std::string>* const names = new std::vector<std::string>(Names(DIGESTS));
  return *names;
}

const EVP_CIPHER* CipherSuite::GetOpenSSLCipherByIndex(std::size_t index) {
  return index < std::size(CIPHERS) ? CIPHERS[index].get() : nullptr;
}

const EVP_CIPHER* CipherSuite::GetOpenSSLCipher(const std::string& name) {
  return ObjectOfName<EVP_CIPHER>(CIPHERS, name);
}

std::string CipherSuite::GetOpenSSLCipherName(const EVP_CIPHER* cipher) {
  return NameOfObject(CIPHERS, cipher);
}

const EVP_MD* CipherSuite::GetOpenSSLMessageDigest(const std::string& name) {
  return ObjectOfName<EVP_MD>(DIGESTS, name);
}

std::string CipherSuite::GetOpenSSLMessageDigestName(const EVP_MD* md) {
  return NameOfObject(DIGESTS, md);
}

}  // namespace crypto
}  // namespace ostrel
