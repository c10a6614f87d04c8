#pragma once
// X25519AsymmetricKey: an X25519 key-agreement key (RFC 7748), 32 bytes for either kind: the
// private scalar as drawn (clamped only when used) or the public u-coordinate. Stored as
// "X25519AsymmetricKey" version 1: after the AsymmetricKey part, binary the 32 raw bytes, JSON
// member and XML attribute "Key" 64 lower-case hexadecimal digits. Objects live in a secure
// page heap and wipe their bytes when destroyed. Not locked: readable from several threads once
// made; Read is the holder's business.

#include <cstddef>
#include <string>

#include "ostrel/crypto/AsymmetricKey.h"
#include "ostrel/util/Heap.h"
#include "ostrel/util/SecureString.h"

namespace ostrel {
namespace crypto {

class X25519AsymmetricKey : public ReadsReplacing<X25519AsymmetricKey, AsymmetricKey> {
 public:
  using SharedPtr = util::RefCounted::SharedPtr<X25519AsymmetricKey>;

  OSTREL_UTIL_DECLARE_HEAP(X25519AsymmetricKey, 16)

  static constexpr std::size_t KEY_LENGTH = 32;

  // Copies 32 bytes; a null key throws Exception 87.
  X25519AsymmetricKey(const void* key_, bool isPrivate_, const ID& id_, std::string name_,
                      std::string description_);
  ~X25519AsymmetricKey() override;

  // The 32 key bytes.
  const unsigned char* GetKey() const { return key; }

  const char* GetKeyType() const override;
  // 256 for either kind.
  util::ui64 GetKeyLength() const override;
  // For a private key the public key is computed (X25519 of the clamped scalar and 9); a
  // public key is copied.
  AsymmetricKey::SharedPtr GetPublicKey(const ID& id_, const std::string& name_,
                                        const std::string& description_) const override;

  std::size_t Size() const override;
  const char* Type() const override;
  util::ui16 Version() const override;
  // Read (from ReadsReplacing): a short binary key throws -1 "Read (key, %zu) != %zu"; a "Key" text
  // that is not 64 digits long (absent: 0) throws -1 "Wrong key length. Expected %zu, received
  // %zu."; a non-digit throws the hexadecimal decoder's error. A failed Read leaves the key as it
  // was.
  void Write(util::JSON::Object& object) const override;
  void Write(pugi::xml_node& node) const override;
  void Write(util::Serializer& serializer) const override;

  // Registers "X25519AsymmetricKey" once per process.
  static void StaticInit();

 private:
  friend class util::Serializable;
  friend class ReadsReplacing<X25519AsymmetricKey, AsymmetricKey>;
  // A public key of zero bytes with a fresh identifier, for the readers.
  X25519AsymmetricKey();

  void _Read(const TextHeader& header, const util::JSON::Object& object);
  void _Read(const TextHeader& header, const pugi::xml_node& node);
  void _Read(const BinHeader& header, util::Serializer& serializer);
  void _Swap(X25519AsymmetricKey& other) noexcept;

  unsigned char key[KEY_LENGTH];
};

}  // namespace crypto
}  // namespace ostrel
