/*
 * Adds one private-or-public flag to the state of a Serializable and carries it through the JSON,
 * XML and binary forms. Each Read and Write handles the base fields first and the flag after them,
 * so in the binary form both sides must keep that order. Size and the binary Write have to change
 * together.
 */
#include "ostrel/crypto/AsymmetricKey.h"

#include <pugixml.hpp>

#include "ostrel/util/JSON.h"
#include "ostrel/util/JSONMember.h"
#include "ostrel/util/StringUtils.h"

namespace ostrel {
namespace crypto {

AsymmetricKey::AsymmetricKey(bool isPrivate_, const ID& id_, std::string name_,
                             std::string description_)
    : Serializable(id_, std::move(name_), std::move(description_)), isPrivate(isPrivate_) {}

// The extra byte is the flag that the binary Write puts after the base fields.
std::size_t AsymmetricKey::Size() const { return Serializable::Size() + 1; }

void AsymmetricKey::Read(const TextHeader& header, const util::JSON::Object& object) {
  Serializable::Read(header, object);
  isPrivate = util::GetMember<util::JSON::Bool>(object, "Private")->value;
}

void AsymmetricKey::Read(const TextHeader& header, const pugi::xml_node& node) {
  Serializable::Read(header, node);
  isPrivate = util::stringTobool(node.attribute("Private").value());
}

void AsymmetricKey::Read(const BinHeader& header, util::Serializer& serializer) {
  Serializable::Read(header, serializer);
  util::ui8 flag = 0;
  serializer.ReadExact(&flag, 1, "Read (&b, %zu) != %zu");
  // Only the value 1 reads back as private; a byte of 0 or 2 gives false.
  isPrivate = flag == 1;
}

void AsymmetricKey::Write(util::JSON::Object& object) const {
  Serializable::Write(object);
  object.Add("Private", util::JSON::Value::SharedPtr(new util::JSON::Bool(isPrivate)));
}

void AsymmetricKey::Write(pugi::xml_node& node) const {
  Serializable::Write(node);
  node.append_attribute("Private").set_value(isPrivate ? "true" : "false");
}

void AsymmetricKey::Write(util::Serializer& serializer) const {
  Serializable::Write(serializer);
  const util::ui8 flag = isPrivate ? 1 : 0;
  serializer.WriteExact(&flag, 1, "Write (&b, %zu) != %zu");
}

void AsymmetricKey::_SwapBase(AsymmetricKey& other) noexcept {
  Serializable::_SwapBase(other);
  std::swap(isPrivate, other.isPrivate);
}

}  // namespace crypto
}  // namespace ostrel
