#pragma once
// SymmetricKey: 1 to 64 secret bytes with the identifier, name and description of every
// crypto object, stored as "SymmetricKey" version 1 (binary: the base, a SizeT length and the
// bytes; JSON member and XML attribute "Key": lower-case hexadecimal). Keys live in a secure
// page heap and wipe their bytes when destroyed. Also the key derivations that make new keys:
// HKDF (RFC 5869), PBKDF1 and PBKDF2 (RFC 8018) and the library's iterated digest.
// A key is not locked: it may be shared read-only between threads (ciphers and MACs read it);
// Set and Read on a shared key are the caller's business. The derivations keep no state and
// may run on any thread.

#include <openssl/types.h>

#include <cstddef>
#include <string>

#include "ostrel/crypto/ID.h"
#include "ostrel/crypto/Serializable.h"
#include "ostrel/util/Heap.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace crypto {

class SymmetricKey : public Serializable {
 public:
  using SharedPtr = util::RefCounted::SharedPtr<SymmetricKey>;

  OSTREL_UTIL_DECLARE_HEAP(SymmetricKey, 16)

  static constexpr std::size_t MAX_KEY_LENGTH = 64;

  // What FromHKDF computes.
  enum class HKDFMode : util::ui32 {
    ExtractAndExpand = 0,  // the full derivation
    ExtractOnly = 1,       // the pseudo-random key alone
    ExpandOnly = 2,        // the expansion of the secret taken as the pseudo-random key
  };
  // The HMAC of FromPBKDF2.
  enum class PBKDF2Hash : util::ui32 { SHA1 = 0, SHA256 = 1, SHA512 = 2 };

  // A copy of length bytes (key may be null only for length 0). A length above 64 throws
  // Exception 87.
  SymmetricKey(const void* key_, std::size_t length, const ID& id_, std::string name_,
               std::string description_);
  // Wipes the key bytes.
  ~SymmetricKey() override;

  const util::ui8* GetKey() const { return key; }
  std::size_t GetKeyLength() const { return keyLength; }
  // Replaces the key bytes. A null key, a length of 0 or above 64 throws Exception 87 and
  // keeps the old key.
  void Set(const void* key_, std::size_t length);

  std::size_t Size() const override;
  const char* Type() const override;
  util::ui16 Version() const override;
  // The base fields, then the key. A stored length of 0 or above 64 throws -1 "Invalid key
  // size %zu."; fewer key bytes than stored throw -1 "Unable to read %zu bytes for key."; a
  // "Key" text of odd length or with a non-digit throws the hexadecimal decoder's error. A
  // failed Read leaves no key bytes behind and the key unusable.
  void Read(const TextHeader& header, const util::JSON::Object& object) override;
  void Read(const TextHeader& header, const pugi::xml_node& node) override;
  void Read(const BinHeader& header, util::Serializer& serializer) override;
  void Write(util::JSON::Object& object) const override;
  void Write(pugi::xml_node& node) const override;
  // A short write of the key bytes throws -1 "Unable to write %zu bytes for key.".
  void Write(util::Serializer& serializer) const override;

  // Registers "SymmetricKey" with the foundation's factory map, once per process.
  static void StaticInit();

  // The derivations. Each returns a new key carrying the given identifier, name and
  // description. A required argument (marked) that is null, zero or empty throws Exception 87,
  // as does a key length above 64 (except FromHKDF in ExtractOnly mode). OpenSSL failures
  // throw the OpenSSL error. Intermediate material stays in secure memory.

  // HKDF over md. ExtractAndExpand needs salt and info; ExtractOnly needs the salt, ignores
  // the info and returns the pseudo-random key (the digest's length; keyLength only has to be
  // non-zero); ExpandOnly needs the info, ignores the salt and expands the secret. Another
  // mode throws Exception 87. Required: secret, keyLength, md.
  static SharedPtr FromHKDF(const void* secret, std::size_t secretLength, const void* salt,
                            std::size_t saltLength, const void* info, std::size_t infoLength,
                            std::size_t keyLength, HKDFMode mode, const EVP_MD* md, const ID& id,
                            const std::string& name, const std::string& description);
  // PBKDF1: the salt is null (none) or exactly 8 bytes; keyLength at most the digest's length.
  // With a time budget (seconds, 0 for none) it goes on past count until, at a multiple of 128
  // iterations, the budget is used up. Required: password, keyLength, md, count.
  static SharedPtr FromPBKDF1(const void* password, std::size_t passwordLength, const void* salt,
                              std::size_t saltLength, std::size_t keyLength, const EVP_MD* md,
                              std::size_t count, double timeBudget, const ID& id,
                              const std::string& name, const std::string& description);
  // PBKDF2 with the library's own HMAC; the salt may be empty (null counts as empty); lengths
  // and iterations above 2^32 - 1 throw Exception 87, as does another hash. Required:
  // password, keyLength, iterations.
  static SharedPtr FromPBKDF2(const void* password, std::size_t passwordLength, const void* salt,
                              std::size_t saltLength, std::size_t keyLength, PBKDF2Hash hash,
                              std::size_t iterations, const ID& id, const std::string& name,
                              const std::string& description);
  // PBKDF2 through OpenSSL; lengths and count above 2^31 - 1 throw Exception 87. Required:
  // password, keyLength, md, count.
  static SharedPtr FromOpenSSLPBKDF2(const void* password, std::size_t passwordLength,
                                     const void* salt, std::size_t saltLength,
                                     std::size_t keyLength, const EVP_MD* md, std::size_t count,
                                     const ID& id, const std::string& name,
                                     const std::string& description);
  // D(1) || D(2) || ... cut to keyLength, where D(1) = H^count (secret || salt) and D(k) =
  // H^count (D(k-1) || secret || salt), H^c hashing c times in all; the salt is optional.
  // Required: secret, keyLength, md, count.
  static SharedPtr FromSecretAndSalt(const void* secret, std::size_t secretLength, const void* salt,
                                     std::size_t saltLength, std::size_t keyLength,
                                     const EVP_MD* md, std::size_t count, const ID& id,
                                     const std::string& name, const std::string& description);
  // FromSecretAndSalt over max (randomLength, 256) fresh random bytes.
  static SharedPtr FromRandom(std::size_t randomLength, const void* salt, std::size_t saltLength,
                              std::size_t keyLength, const EVP_MD* md, std::size_t count,
                              const ID& id, const std::string& name,
                              const std::string& description);

 private:
  // The reading factories start from a random identifier and no key, then Read.
  friend class util::Serializable;
  SymmetricKey();

  // Takes a hexadecimal key text read from a text form.
  void _ReadHex(const char* text, std::size_t length);
  // Zeroes all 64 bytes and the length.
  void _Wipe();

  util::ui8 key[MAX_KEY_LENGTH];
  std::size_t keyLength = 0;
};

}  // namespace crypto
}  // namespace ostrel
