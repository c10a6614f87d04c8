#include "ostrel/crypto/OpenSSLDeleters.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace ostrel {
namespace crypto {

// The OpenSSL free functions accept null; the deleters pass it on unchanged.
#define OSTREL_CRYPTO_DEFINE_DELETER(Type, freeFunction) \
  void Type##Deleter::operator()(Type* object) const { freeFunction(object); }

OSTREL_CRYPTO_DEFINE_DELETER(BIO, BIO_free)
OSTREL_CRYPTO_DEFINE_DELETER(BIGNUM, BN_free)
OSTREL_CRYPTO_DEFINE_DELETER(BN_CTX, BN_CTX_free)
OSTREL_CRYPTO_DEFINE_DELETER(EC_GROUP, EC_GROUP_free)
OSTREL_CRYPTO_DEFINE_DELETER(EC_POINT, EC_POINT_free)
OSTREL_CRYPTO_DEFINE_DELETER(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free)
OSTREL_CRYPTO_DEFINE_DELETER(EVP_MAC_CTX, EVP_MAC_CTX_free)
OSTREL_CRYPTO_DEFINE_DELETER(EVP_MD_CTX, EVP_MD_CTX_free)
OSTREL_CRYPTO_DEFINE_DELETER(EVP_PKEY, EVP_PKEY_free)
OSTREL_CRYPTO_DEFINE_DELETER(EVP_PKEY_CTX, EVP_PKEY_CTX_free)
OSTREL_CRYPTO_DEFINE_DELETER(X509, X509_free)
OSTREL_CRYPTO_DEFINE_DELETER(X509_CRL, X509_CRL_free)
OSTREL_CRYPTO_DEFINE_DELETER(X509_STORE, X509_STORE_free)

#undef OSTREL_CRYPTO_DEFINE_DELETER

}  // namespace crypto
}  // namespace ostrel
