#pragma once
// AsymmetricKey: one private key (with its public half) or one public key, storable like every
// crypto object. Its forms add the flag "Private" after the identifier, name and description
// (binary: one byte, 1 for private; XML attribute "true" or "false"; JSON boolean), and each
// concrete key then writes its key material. Key types are the shared constants of KeyType,
// compared by identity. A key is not locked: after construction it may be read from several
// threads; Read is the holder's business.

#include <cstddef>
#include <string>

#include "ostrel/crypto/ID.h"
#include "ostrel/crypto/Serializable.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace crypto {

class AsymmetricKey : public Serializable {
 public:
  using SharedPtr = util::RefCounted::SharedPtr<AsymmetricKey>;

  AsymmetricKey(bool isPrivate_, const ID& id_, std::string name_, std::string description_);

  bool IsPrivate() const { return isPrivate; }
  // The shared key-type constant (KeyType::RSA, ..., KeyType::Ed25519, KeyType::X25519).
  virtual const char* GetKeyType() const = 0;
  // The key length in bits, as the concrete key defines it.
  virtual util::ui64 GetKeyLength() const = 0;
  // A new public key of the same type holding this key's public half, with the given identity.
  virtual SharedPtr GetPublicKey(const ID& id_, const std::string& name_,
                                 const std::string& description_) const = 0;

  // The base's size plus the flag's byte.
  std::size_t Size() const override;
  // The base fields, then the flag: binary true only for a byte of 1; XML true when the text
  // after leading white space begins with "true"; JSON the first "Private" member, false when
  // absent (a member that is not a boolean throws -1 "Value type %s is not %s.").
  void Read(const TextHeader& header, const util::JSON::Object& object) override;
  void Read(const TextHeader& header, const pugi::xml_node& node) override;
  void Read(const BinHeader& header, util::Serializer& serializer) override;
  void Write(util::JSON::Object& object) const override;
  void Write(pugi::xml_node& node) const override;
  void Write(util::Serializer& serializer) const override;

 protected:
  // Exchanges the base fields and the flag with another key's.
  void _SwapBase(AsymmetricKey& other) noexcept;

  bool isPrivate;
};

}  // namespace crypto
}  // namespace ostrel
