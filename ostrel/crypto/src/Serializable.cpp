/*
 * Stores the id, name and description common to serializable objects and reads and writes them as
 * JSON, XML or binary. The text forms find each value by its name, while the binary form relies on
 * order alone. Derived classes call these methods first and then handle their own fields.
 */
#include "ostrel/crypto/Serializable.h"

#include <pugixml.hpp>

#include "ostrel/util/JSON.h"
#include "ostrel/util/JSONMember.h"

namespace ostrel {
namespace crypto {
namespace {

std::string StringMember(const util::JSON::Object& object, const char* name) {
  return util::GetMember<util::JSON::String>(object, name)->value;
}

void AddAttribute(pugi::xml_node& node, const char* name, const std::string& value) {
  node.append_attribute(name).set_value(value.c_str());
}

}  // namespace

Serializable::Serializable(const ID& id_, std::string name_, std::string description_)
    : id(id_), name(std::move(name_)), description(std::move(description_)) {}

// Must equal the bytes that the binary Write produces, so a new field belongs in both.
std::size_t Serializable::Size() const {
  return ID::SIZE + util::Serializer::Size(name) + util::Serializer::Size(description);
}

void Serializable::Read(const TextHeader&, const util::JSON::Object& object) {
  id = ID::FromHexString(StringMember(object, "Id"));
  name = StringMember(object, "Name");
  description = StringMember(object, "Description");
}

void Serializable::Read(const TextHeader&, const pugi::xml_node& node) {
  // pugixml gives an empty string for an absent attribute, so a missing Name or Description reads
  // as empty.
  id = ID::FromHexString(node.attribute("Id").value());
  name = node.attribute("Name").value();
  description = node.attribute("Description").value();
}

void Serializable::Read(const BinHeader&, util::Serializer& serializer) {
  // Same order as the binary Write; changing one alone would make existing data unreadable.
  serializer >> id >> name >> description;
}

// Exchanges the strings without copying them, which is why it can promise not to throw.
void Serializable::_SwapBase(Serializable& other) noexcept {
  std::swap(id, other.id);
  name.swap(other.name);
  description.swap(other.description);
}

void Serializable::Write(util::JSON::Object& object) const {
  object.Add("Id", id.ToHexString());
  object.Add("Name", name);
  object.Add("Description", description);
}

void Serializable::Write(pugi::xml_node& node) const {
  AddAttribute(node, "Id", id.ToHexString());
  AddAttribute(node, "Name", name);
  AddAttribute(node, "Description", description);
}

void Serializable::Write(util::Serializer& serializer) const {
  serializer << id << name << description;
}

}  // namespace crypto
}  // namespace ostrel
