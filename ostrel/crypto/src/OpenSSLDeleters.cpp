// DH_free, DSA_free, EC_KEY_free and RSA_free are deprecated in OpenSSL 3; this file alone
// allows them, before any OpenSSL header is read.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "ostrel/crypto/OpenSSLDeleters.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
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
#ifndef OPENSSL_NO_DEPRECATED_3_0
OSTREL_CRYPTO_DEFINE_DELETER(DH, DH_free)
OSTREL_CRYPTO_DEFINE_DELETER(DSA, DSA_free)
OSTREL_CRYPTO_DEFINE_DELETER(EC_KEY, EC_KEY_free)
OSTREL_CRYPTO_DEFINE_DELETER(RSA, RSA_free)
#endif

#undef OSTREL_CRYPTO_DEFINE_DELETER

}  // namespace crypto
}  // namespace ostrel
