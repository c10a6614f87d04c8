// The constructors of the low-level key types are deprecated in OpenSSL 3; this test makes them.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "ostrel/crypto/OpenSSLDeleters.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <memory>

namespace ostrel {
namespace crypto {
namespace {

// OpenSSL calls the free function of every extra-data index of a class on each object of the
// class it frees: the count of the frees of the object watched.
const void* watched = nullptr;
int watchedFrees = 0;

void CountFree(void* parent, void*, CRYPTO_EX_DATA*, int, long, void*) {
  if (parent == watched) ++watchedFrees;
}

// How often OpenSSL freed object while a unique pointer with Deleter owned it and went.
template <typename T, typename Deleter>
int FreesThrough(int exDataClass, T* object) {
  EXPECT_NE(object, nullptr);
  EXPECT_GE(CRYPTO_get_ex_new_index(exDataClass, 0, nullptr, nullptr, nullptr, &CountFree), 0);
  watched = object;
  watchedFrees = 0;
  std::unique_ptr<T, Deleter>{object};
  watched = nullptr;
  Deleter()(nullptr);  // ignored
  return watchedFrees;
}

TEST(OpenSSLDeleters, LowLevelKeysAreFreedByTheirTypesFunction) {
  EXPECT_EQ((FreesThrough<DH, DHDeleter>(CRYPTO_EX_INDEX_DH, DH_new())), 1);
  EXPECT_EQ((FreesThrough<DSA, DSADeleter>(CRYPTO_EX_INDEX_DSA, DSA_new())), 1);
  EXPECT_EQ((FreesThrough<RSA, RSADeleter>(CRYPTO_EX_INDEX_RSA, RSA_new())), 1);
  EXPECT_EQ((FreesThrough<EC_KEY, EC_KEYDeleter>(
                CRYPTO_EX_INDEX_EC_KEY, EC_KEY_new_by_curve_name(NID_X9_62_prime256v1))),
            1);
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
