/*
 * Signs data with an asymmetric key through one OpenSSL digest context. The constructor already
 * runs Init, so data can go to Update at once, and Final then writes the signature. Init prepares
 * the same context for another message. StaticInit registers the class as the Signer for a key
 * type.
 */
#include "ostrel/crypto/OpenSSLSigner.h"

#include <openssl/evp.h>

#include "KindRegistry.h"
#include "ostrel/crypto/OpenSSLException.h"
#include "ostrel/crypto/OpenSSLInit.h"

namespace ostrel {
namespace crypto {

OpenSSLSigner::OpenSSLSigner(AsymmetricKey::SharedPtr key_, MessageDigest::SharedPtr messageDigest_)
    : Signer(std::move(key_), std::move(messageDigest_)), ctx(EVP_MD_CTX_new()) {
  SigningKeyOf(key, true);
  if (!ctx) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  Init();
}

void OpenSSLSigner::Init() {
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_DigestSignInit(ctx.get(), nullptr, messageDigest->GetMD(),
                                                 OpenSSLInit::engine, SigningKeyOf(key, true)));
}

void OpenSSLSigner::Update(const void* buffer, std::size_t bufferLength) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(buffer != nullptr && bufferLength != 0);
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_DigestSignUpdate(ctx.get(), buffer, bufferLength));
}

std::size_t OpenSSLSigner::Final(void* signature) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(signature != nullptr);
  // On entry length tells OpenSSL the room in signature, so the buffer must hold GetKeyLength()
  // bytes. On return it is the size written, which may be smaller, as with ECDSA.
  std::size_t length = static_cast<std::size_t>(key->GetKeyLength());
  OSTREL_CRYPTO_CHECK_OPENSSL(
      EVP_DigestSignFinal(ctx.get(), static_cast<unsigned char*>(signature), &length));
  return length;
}

void OpenSSLSigner::StaticInit(const char* keyType) {
  InsertKind<Signer>(keyType, &MakeKind<OpenSSLSigner, Signer>, "'%s' is already registered.");
}

}  // namespace crypto
}  // namespace ostrel
