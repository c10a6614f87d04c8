#pragma once
// crypto::Serializable: the storable base of every crypto object (keys, key parameters, key
// rings): a foundation Serializable that also carries an identifier, a name and a description,
// written before the derived class's own fields in every form. Binary: 32 identifier bytes,
// then name and description as serializer strings. JSON members and XML attributes: "Id"
// (64 hexadecimal digits), "Name", "Description". Objects are not locked: one thread at a time
// reads or writes an object.

#include <cstddef>
#include <string>

#include "ostrel/crypto/ID.h"
#include "ostrel/util/Serializable.h"

namespace ostrel {
namespace crypto {

class Serializable : public util::Serializable {
 public:
  using SharedPtr = util::RefCounted::SharedPtr<Serializable>;

  Serializable(const ID& id_, std::string name_, std::string description_);

  const ID& GetID() const { return id; }
  const std::string& GetName() const { return name; }
  const std::string& GetDescription() const { return description; }

  // The base's bytes: 32 + both strings in their serializer form. Derived classes add theirs.
  std::size_t Size() const override;
  // Each Read replaces all three fields. A malformed or missing "Id" throws as
  // ID::FromHexString does; a missing "Name" or "Description" reads as empty; a member of the
  // wrong kind throws -1 "Value type %s is not %s."; a short binary form throws the
  // serializer's error. A failed Read leaves the object unusable.
  void Read(const TextHeader& header, const util::JSON::Object& object) override;
  void Read(const TextHeader& header, const pugi::xml_node& node) override;
  void Read(const BinHeader& header, util::Serializer& serializer) override;
  void Write(util::JSON::Object& object) const override;
  void Write(pugi::xml_node& node) const override;
  void Write(util::Serializer& serializer) const override;

 protected:
  ID id;
  std::string name;
  std::string description;
};

}  // namespace crypto
}  // namespace ostrel
