/*
 * Runs HMAC and CMAC through OpenSSL's provider interface. The two factories differ in the
 * implementation and the parameter they pass to one private constructor, which keys the context
 * and leaves it ready for a first Update. After Final, Init must run before the next message; it
 * reuses the key already in the context.
 */
#include "MACContext.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLException.h"

namespace ostrel {
namespace crypto {
namespace {

// OpenSSL's MAC implementations, looked up once per process and kept for its life.
EVP_MAC* FetchMAC(const char* algorithm) {
  // The null library context and property query select OpenSSL's defaults.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, algorithm, nullptr);
  if (mac == nullptr) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  return mac;
}

// A static local is initialised once even when threads race. If FetchMAC throws, it stays
// uninitialised and the next call tries again.
EVP_MAC* HMACImplementation() {
  static EVP_MAC* const mac = FetchMAC(OSSL_MAC_NAME_HMAC);
  return mac;
}

EVP_MAC* CMACImplementation() {
  static EVP_MAC* const mac = FetchMAC(OSSL_MAC_NAME_CMAC);
  return mac;
}

}  // namespace

MACContext MACContext::HMAC(const void* key, std::size_t keyLength, const EVP_MD* md) {
  return MACContext(HMACImplementation(), OSSL_MAC_PARAM_DIGEST, EVP_MD_get0_name(md), key,
                    keyLength);
}

// The key length has to suit the cipher, 16 bytes for AES-128 for example; otherwise EVP_MAC_init
// fails and the constructor throws.
MACContext MACContext::CMAC(const void* key, std::size_t keyLength, const EVP_CIPHER* cipher) {
  return MACContext(CMACImplementation(), OSSL_MAC_PARAM_CIPHER, EVP_CIPHER_get0_name(cipher), key,
                    keyLength);
}

MACContext::MACContext(EVP_MAC* mac, const char* parameter, const char* value, const void* key,
                       std::size_t keyLength)
    : ctx(EVP_MAC_CTX_new(mac)) {
  // The name is tested before a parameter is built from it, since a length of 0 below makes
  // OpenSSL measure the string with strlen.
  if (!ctx || value == nullptr) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  // OpenSSL reads this array up to the end marker, so that entry must stay last. The const_cast
  // serves a signature without const; the name is only read.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(parameter, const_cast<char*>(value), 0),
      OSSL_PARAM_construct_end(),
  };
  OSTREL_CRYPTO_CHECK_OPENSSL(
      EVP_MAC_init(ctx.get(), static_cast<const unsigned char*>(key), keyLength, params));
}

void MACContext::Init() {
  // Without a key the context starts over with the one it was given.
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_MAC_init(ctx.get(), nullptr, 0, nullptr));
}

void MACContext::Update(const void* buffer, std::size_t length) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(buffer != nullptr && length != 0);
  OSTREL_CRYPTO_CHECK_OPENSSL(
      EVP_MAC_update(ctx.get(), static_cast<const unsigned char*>(buffer), length));
}

// EVP_MAX_MD_SIZE is passed as the room available, not the caller's real capacity, so output must
// have space for the full MAC.
std::size_t MACContext::Final(void* output) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(output != nullptr);
  std::size_t length = 0;
  OSTREL_CRYPTO_CHECK_OPENSSL(
      EVP_MAC_final(ctx.get(), static_cast<unsigned char*>(output), &length, EVP_MAX_MD_SIZE));
  return length;
}

}  // namespace crypto
}  // namespace ostrel
