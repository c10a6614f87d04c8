/*
 * Generates new DSA domain parameters of a requested bit length through an OpenSSL parameter
 * generation context and returns them as a shared OpenSSLParams.
 */
#include "ostrel/crypto/DSA.h"

#include <openssl/dsa.h>
#include <openssl/evp.h>

#include <climits>

#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLException.h"
#include "ostrel/crypto/OpenSSLInit.h"
#include "ostrel/crypto/OpenSSLParams.h"

namespace ostrel {
namespace crypto {

Params::SharedPtr DSA::ParamsFromKeyLength(std::size_t keyLength, const ID& id,
                                           const std::string& name,
                                           const std::string& description) {
  // OpenSSL takes the bit count as an int, so the upper bound keeps the cast below from changing
  // the value.
  OSTREL_CRYPTO_CHECK_ARGUMENT(keyLength != 0 && keyLength <= INT_MAX);
  EVP_PKEY_CTXPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, OpenSSLInit::engine));
  if (!ctx) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_PKEY_paramgen_init(ctx.get()));
  OSTREL_CRYPTO_CHECK_OPENSSL(
      EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx.get(), static_cast<int>(keyLength)));
  // Starting from null makes EVP_PKEY_paramgen allocate the object, which EVP_PKEYPtr then owns.
  EVP_PKEY* params = nullptr;
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_PKEY_paramgen(ctx.get(), &params));
  return Params::SharedPtr(new OpenSSLParams(EVP_PKEYPtr(params), id, name, description));
}

}  // namespace crypto
}  // namespace ostrel
