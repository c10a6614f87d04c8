/*
 * Checks signatures through one OpenSSL digest context, as the counterpart of OpenSSLSigner. The
 * constructor runs Init, Update takes the signed data piece by piece, and Final gives the verdict.
 * Init prepares the context for another message. StaticInit registers the class as the Verifier
 * for a key type.
 */
#include "ostrel/crypto/OpenSSLVerifier.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "KindRegistry.h"
#include "ostrel/crypto/OpenSSLException.h"
#include "ostrel/crypto/OpenSSLInit.h"

namespace ostrel {
namespace crypto {

OpenSSLVerifier::OpenSSLVerifier(AsymmetricKey::SharedPtr key_,
                                 MessageDigest::SharedPtr messageDigest_)
    : Verifier(std::move(key_), std::move(messageDigest_)), ctx(EVP_MD_CTX_new()) {
  SigningKeyOf(key, false);
  if (!ctx) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  Init();
}

void OpenSSLVerifier::Init() {
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_DigestVerifyInit(ctx.get(), nullptr, messageDigest->GetMD(),
                                                   OpenSSLInit::engine, SigningKeyOf(key, false)));
}

void OpenSSLVerifier::Update(const void* buffer, std::size_t bufferLength) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(buffer != nullptr && bufferLength != 0);
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_DigestVerifyUpdate(ctx.get(), buffer, bufferLength));
}

bool OpenSSLVerifier::Final(const void* signature, std::size_t signatureLength) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(signature != nullptr && signatureLength != 0);
  // OpenSSL returns 1 for a match, 0 for a wrong signature and possibly a negative value for other
  // failures. Comparing with 1 matters, because a negative value would count as true.
  const bool valid = EVP_DigestVerifyFinal(ctx.get(), static_cast<const unsigned char*>(signature),
                                           signatureLength) == 1;
  // A wrong signature is an answer, not an error: nothing stays queued for the next caller.
  if (!valid) ERR_clear_error();
  return valid;
}

void OpenSSLVerifier::StaticInit(const char* keyType) {
  InsertKind<Verifier>(keyType, &MakeKind<OpenSSLVerifier, Verifier>,
                       "'%s' is already registered.");
}

}  // namespace crypto
}  // namespace ostrel
