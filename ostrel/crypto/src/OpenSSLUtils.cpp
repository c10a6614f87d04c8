/*
 * Maps OpenSSL key type ids to names and back, and wraps small OpenSSL queries on ciphers,
 * digests, numbers and memory. The name lookups share one table, KEY_TYPES, whose order is the
 * order of testing. The cipher, digest and comparison helpers check their arguments before OpenSSL
 * sees them.
 */
#include "ostrel/crypto/OpenSSLUtils.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLException.h"

namespace ostrel {
namespace crypto {

namespace KeyType {
// OpenSSLParams writes such names into its stored forms and matches them on reading, so a changed
// text would make existing data unreadable.
const char RSA[] = "RSA";
const char DSA[] = "DSA";
const char DH[] = "DH";
const char EC[] = "EC";
const char HMAC[] = "HMAC";
const char CMAC[] = "CMAC";
const char Ed25519[] = "Ed25519";
const char X25519[] = "X25519";
}  // namespace KeyType

namespace {

// Key type ids and their names, in the order they are tested.
struct KeyTypeName {
  int id;
  const char* name;
};
constexpr KeyTypeName KEY_TYPES[] = {
    {EVP_PKEY_RSA, KeyType::RSA}, {EVP_PKEY_DSA, KeyType::DSA},   {EVP_PKEY_DH, KeyType::DH},
    {EVP_PKEY_EC, KeyType::EC},   {EVP_PKEY_HMAC, KeyType::HMAC}, {EVP_PKEY_CMAC, KeyType::CMAC},
};
// Stops the build if OpenSSL's ids ever differ from these numbers.
static_assert(EVP_PKEY_RSA == 6 && EVP_PKEY_DSA == 116 && EVP_PKEY_DH == 28 && EVP_PKEY_EC == 408 &&
                  EVP_PKEY_HMAC == 855 && EVP_PKEY_CMAC == 894,
              "stored key type ids");

}  // namespace

BIGNUMPtr BIGNUMFromUi32(util::ui32 value) {
  BIGNUMPtr number(BN_new());
  if (!number) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  OSTREL_CRYPTO_CHECK_OPENSSL(BN_set_word(number.get(), value));
  return number;
}

const char* KeyTypeToString(int keyType) {
  for (const KeyTypeName& entry : KEY_TYPES) {
    if (entry.id == keyType) return entry.name;
  }
  // Returning a text instead of null lets callers print the result directly, and KeyTypeOf tests
  // for exactly this word.
  return "unknown";
}

const char* KeyTypeOf(const EVP_PKEY* key) {
  const char* type = KeyTypeToString(EVP_PKEY_get_base_id(key));
  if (std::strcmp(type, "unknown") != 0) return type;
  // Keys that only a provider knows (HMAC and CMAC in OpenSSL 3) have no type id.
  for (const KeyTypeName& entry : KEY_TYPES) {
    if (EVP_PKEY_is_a(key, entry.name)) return entry.name;
  }
  return type;
}

int StringToKeyType(const std::string& keyType) {
  for (const KeyTypeName& entry : KEY_TYPES) {
    if (keyType == entry.name) return entry.id;
  }
  // No table entry has the id 0, so it marks an unknown name. Ed25519 and X25519 are not in the
  // table and also give 0.
  return 0;
}

std::size_t GetCipherIVLength(const EVP_CIPHER* cipher) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(cipher != nullptr);
  // Ciphers without an IV, such as those in ECB mode, give 0.
  return static_cast<std::size_t>(EVP_CIPHER_get_iv_length(cipher));
}

std::size_t GetCipherKeyLength(const EVP_CIPHER* cipher) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(cipher != nullptr);
  return static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher));
}

unsigned long GetCipherMode(const EVP_CIPHER* cipher) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(cipher != nullptr);
  // Masking leaves only the mode bits, ready to compare with constants such as EVP_CIPH_CBC_MODE.
  return EVP_CIPHER_get_flags(cipher) & EVP_CIPH_MODE;
}

bool IsCipherAEAD(const EVP_CIPHER* cipher) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(cipher != nullptr);
  return (EVP_CIPHER_get_flags(cipher) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0;
}

std::size_t GetMDLength(const EVP_MD* md) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(md != nullptr);
  return static_cast<std::size_t>(EVP_MD_get_size(md));
}

bool TimeInsensitiveCompare(const void* a, const void* b, std::size_t length) {
  // Zero bytes would compare as equal, so an empty comparison is refused rather than reported as a
  // match.
  OSTREL_CRYPTO_CHECK_ARGUMENT(a != nullptr && b != nullptr && length != 0);
  // OpenSSL's comparison ORs the XOR of every pair and is kept out of the optimizer's reach.
  return CRYPTO_memcmp(a, b, length) == 0;
}

}  // namespace crypto
}  // namespace ostrel
