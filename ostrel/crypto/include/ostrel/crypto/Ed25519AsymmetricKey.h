#pragma once
// Ed25519AsymmetricKey: an Ed25519 signing key (RFC 8032). A private key holds 64 bytes, the
// seed then the public key; a public key holds the 32 public bytes (kept in the last half).
// Stored as "Ed25519AsymmetricKey" version 1: after the AsymmetricKey part, binary the 64 or 32
// raw bytes, JSON member and XML attribute "Key" the same bytes in lower-case hexadecimal (128
// or 64 digits). Objects live in a secure page heap and wipe their bytes when destroyed. Not
// locked: readable from several threads once made; Read is the holder's business.

#include <cstddef>
#include <string>

#include "ostrel/crypto/AsymmetricKey.h"
#include "ostrel/util/Heap.h"
#include "ostrel/util/SecureString.h"

namespace ostrel {
namespace crypto {

class Ed25519AsymmetricKey : public ReadsReplacing<Ed25519AsymmetricKey, AsymmetricKey> {
 public:
  using SharedPtr = util::RefCounted::SharedPtr<Ed25519AsymmetricKey>;

  OSTREL_UTIL_DECLARE_HEAP(Ed25519AsymmetricKey, 16)

  // Copies 64 bytes (private) or 32 bytes (public; the first half is zeroed). A null key
  // throws Exception 87. The halves of a private key are not checked against each other here;
  // signing refuses a mismatch.
  Ed25519AsymmetricKey(const void* key_, bool isPrivate_, const ID& id_, std::string name_,
                       std::string description_);
  ~Ed25519AsymmetricKey() override;

  // All 64 bytes (meaningful for a private key) and the 32 public bytes.
  const unsigned char* GetPrivateKey() const { return key; }
  const unsigned char* GetPublicKeyBytes() const { return key + 32; }

  const char* GetKeyType() const override;
  // 512 for a private key, 256 for a public one.
  util::ui64 GetKeyLength() const override;
  // The stored public half, not recomputed.
  AsymmetricKey::SharedPtr GetPublicKey(const ID& id_, const std::string& name_,
                                        const std::string& description_) const override;

  std::size_t Size() const override;
  const char* Type() const override;
  util::ui16 Version() const override;
  // Read (from ReadsReplacing): a short binary key throws -1 "Read (key.privateKey, %zu) != %zu" or
  // "Read (key.publicKey.value, %zu) != %zu"; a "Key" text of another length (absent: 0) throws -1
  // "Wrong private key length. Expected %zu, received %zu." or "Wrong public key length. ..."; a
  // non-digit throws the hexadecimal decoder's error. A failed Read leaves the key as it was.
  void Write(util::JSON::Object& object) const override;
  void Write(pugi::xml_node& node) const override;
  void Write(util::Serializer& serializer) const override;

  // Registers "Ed25519AsymmetricKey" once per process.
  static void StaticInit();

 private:
  friend class util::Serializable;
  friend class ReadsReplacing<Ed25519AsymmetricKey, AsymmetricKey>;
  // A public key of zero bytes with a fresh identifier, for the readers.
  Ed25519AsymmetricKey();

  void _Read(const TextHeader& header, const util::JSON::Object& object);
  void _Read(const TextHeader& header, const pugi::xml_node& node);
  void _Read(const BinHeader& header, util::Serializer& serializer);
  // The key from the "Key" text of a form whose base part has been read.
  void _ReadText(const util::SecureString& text);
  void _Swap(Ed25519AsymmetricKey& other) noexcept;
  std::size_t _KeyLength() const { return isPrivate ? 64 : 32; }
  const unsigned char* _KeyBytes() const { return isPrivate ? key : key + 32; }

  unsigned char key[64];
};

}  // namespace crypto
}  // namespace ostrel
