#pragma once
// Deleters that let std::unique_ptr own OpenSSL objects, and the owning pointer of each type.
// A deleter frees a non-null object with OpenSSL's matching function and ignores null. No
// state; any thread may use them on objects it owns.

#include <openssl/types.h>

#include <memory>

// As <openssl/ec.h> declares them, without the rest of that header.
typedef struct ec_group_st EC_GROUP;
typedef struct ec_point_st EC_POINT;

namespace ostrel {
namespace crypto {

#define OSTREL_CRYPTO_DECLARE_DELETER(Type) \
  struct Type##Deleter {                    \
    void operator()(Type* object) const;    \
  };                                        \
  using Type##Ptr = std::unique_ptr<Type, Type##Deleter>;

OSTREL_CRYPTO_DECLARE_DELETER(BIO)             // BIO_free
OSTREL_CRYPTO_DECLARE_DELETER(BIGNUM)          // BN_free
OSTREL_CRYPTO_DECLARE_DELETER(BN_CTX)          // BN_CTX_free
OSTREL_CRYPTO_DECLARE_DELETER(EC_GROUP)        // EC_GROUP_free
OSTREL_CRYPTO_DECLARE_DELETER(EC_POINT)        // EC_POINT_free
OSTREL_CRYPTO_DECLARE_DELETER(EVP_CIPHER_CTX)  // EVP_CIPHER_CTX_free
OSTREL_CRYPTO_DECLARE_DELETER(EVP_MAC_CTX)     // EVP_MAC_CTX_free
OSTREL_CRYPTO_DECLARE_DELETER(EVP_MD_CTX)      // EVP_MD_CTX_free
OSTREL_CRYPTO_DECLARE_DELETER(EVP_PKEY)        // EVP_PKEY_free
OSTREL_CRYPTO_DECLARE_DELETER(EVP_PKEY_CTX)    // EVP_PKEY_CTX_free
OSTREL_CRYPTO_DECLARE_DELETER(X509)            // X509_free
OSTREL_CRYPTO_DECLARE_DELETER(X509_CRL)        // X509_CRL_free
OSTREL_CRYPTO_DECLARE_DELETER(X509_STORE)      // X509_STORE_free

// The low-level key types, deprecated in OpenSSL 3 but still part of it; callers that use them
// allow OpenSSL's deprecated declarations in their own source.
#ifndef OPENSSL_NO_DEPRECATED_3_0
OSTREL_CRYPTO_DECLARE_DELETER(DH)      // DH_free
OSTREL_CRYPTO_DECLARE_DELETER(DSA)     // DSA_free
OSTREL_CRYPTO_DECLARE_DELETER(EC_KEY)  // EC_KEY_free
OSTREL_CRYPTO_DECLARE_DELETER(RSA)     // RSA_free
#endif

#undef OSTREL_CRYPTO_DECLARE_DELETER

}  // namespace crypto
}  // namespace ostrel
