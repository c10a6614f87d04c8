/*
 * Gives parameter objects the id, name and description of Serializable and makes reading them all
 * or nothing. The three Read overloads share one template, which puts the old values back when the
 * base read throws partway.
 */
#include "ostrel/crypto/Params.h"

namespace ostrel {
namespace crypto {

Params::Params(const ID& id_, std::string name_, std::string description_)
    : Serializable(id_, std::move(name_), std::move(description_)) {}

void Params::Read(const TextHeader& header, const util::JSON::Object& object) {
  _ReadBase(header, object);
}

void Params::Read(const TextHeader& header, const pugi::xml_node& node) { _ReadBase(header, node); }

void Params::Read(const BinHeader& header, util::Serializer& serializer) {
  _ReadBase(header, serializer);
}

template <typename Header, typename Form>
void Params::_ReadBase(const Header& header, Form& form) {
  ID savedId = id;
  std::string savedName = name;
  std::string savedDescription = description;
  try {
    Serializable::Read(header, form);
  } catch (...) {
    // Swapping strings cannot throw, so the original exception is the one that leaves.
    id = savedId;
    name.swap(savedName);
    description.swap(savedDescription);
    throw;
  }
}

}  // namespace crypto
}  // namespace ostrel
