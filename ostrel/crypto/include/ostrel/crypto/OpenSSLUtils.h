#pragma once
// Small facts every OpenSSL user of the library shares: the key-type names, numbers as
// BIGNUMs, the lengths and mode of ciphers and digests, and a comparison whose running time
// does not depend on the data. Pure functions: any thread may call them.

#include <openssl/types.h>

#include <cstddef>
#include <string>

#include "ostrel/crypto/OpenSSLDeleters.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace crypto {

// The shared key-type names. Keys report their type as one of these constants and the library
// compares types by the constant's identity, never by a copy of its text.
namespace KeyType {
extern const char RSA[];
extern const char DSA[];
extern const char DH[];
extern const char EC[];
extern const char HMAC[];
extern const char CMAC[];
// The library's own curve keys, which OpenSSL's key-type ids do not name here.
extern const char Ed25519[];
extern const char X25519[];
}  // namespace KeyType

// A new BIGNUM holding value. An OpenSSL failure throws the OpenSSL error.
BIGNUMPtr BIGNUMFromUi32(util::ui32 value);

// The key-type constant of an OpenSSL key type id (EVP_PKEY_RSA 6 "RSA", EVP_PKEY_DSA 116
// "DSA", EVP_PKEY_DH 28 "DH", EVP_PKEY_EC 408 "EC", EVP_PKEY_HMAC 855 "HMAC", EVP_PKEY_CMAC
// 894 "CMAC"); "unknown" for any other id.
const char* KeyTypeToString(int keyType);
// The key-type constant of an OpenSSL key (one of the six above, also for keys that only a
// provider knows); "unknown" for another.
const char* KeyTypeOf(const EVP_PKEY* key);
// The inverse of KeyTypeToString, by exact comparison (case matters); 0 for any other text.
int StringToKeyType(const std::string& keyType);

// Facts of a cipher or digest; each throws Exception 87 for a null one.
std::size_t GetCipherIVLength(const EVP_CIPHER* cipher);   // bytes
std::size_t GetCipherKeyLength(const EVP_CIPHER* cipher);  // bytes
// The cipher's flags masked with OpenSSL's mode field 0xF0007: 2 CBC, 6 GCM and so on.
unsigned long GetCipherMode(const EVP_CIPHER* cipher);
// Whether the cipher authenticates (OpenSSL's AEAD flag 0x200000).
bool IsCipherAEAD(const EVP_CIPHER* cipher);
std::size_t GetMDLength(const EVP_MD* md);  // output bytes

// True when the length bytes at a and b are equal. Every byte is compared, whatever differs
// where, so the running time tells nothing about the contents. A null pointer or a length of 0
// throws Exception 87.
bool TimeInsensitiveCompare(const void* a, const void* b, std::size_t length);

}  // namespace crypto
}  // namespace ostrel
