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
#include "ostrel/util/JSON.h"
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
  // Exchanges the three fields with another object's.
  void _SwapBase(Serializable& other) noexcept;

  ID id;
  std::string name;
  std::string description;
};

// The three Reads of a crypto class (Derived, built on Base) that read a form into a new object
// of the class and take its fields only when the whole read succeeded, so a failed read leaves
// the object as it was. Derived has a default constructor, _Read for each form (the read
// itself) and _Swap, and befriends this class.
template <typename Derived, typename Base>
class ReadsReplacing : public Base {
 public:
  using Base::Base;

  void Read(const typename Base::TextHeader& header, const util::JSON::Object& object) override {
    _Replace(header, object);
  }
  void Read(const typename Base::TextHeader& header, const pugi::xml_node& node) override {
    _Replace(header, node);
  }
  void Read(const typename Base::BinHeader& header, util::Serializer& serializer) override {
    _Replace(header, serializer);
  }

 private:
  template <typename Header, typename Form>
  void _Replace(const Header& header, Form& form) {
    const util::RefCounted::SharedPtr<Derived> fresh(new Derived());
    fresh->_Read(header, form);
    static_cast<Derived&>(*this)._Swap(*fresh);
  }
};

// Typed readers of any registered crypto class (keys, key parameters, symmetric keys): the
// object the form names, made by its registered factory, in a pointer of the expected class T;
// a null pointer when the object is of another class. The errors are those of the foundation's
// readers of a Serializable::SharedPtr.
template <typename T>
util::Serializer& operator>>(util::Serializer& serializer, util::RefCounted::SharedPtr<T>& object) {
  util::Serializable::SharedPtr read;
  serializer >> read;
  object = util::RefCounted::SharedPtr<T>(dynamic_cast<T*>(read.Get()));
  return serializer;
}
template <typename T>
const util::JSON::Object& operator>>(const util::JSON::Object& json,
                                     util::RefCounted::SharedPtr<T>& object) {
  util::Serializable::SharedPtr read;
  json >> read;
  object = util::RefCounted::SharedPtr<T>(dynamic_cast<T*>(read.Get()));
  return json;
}
template <typename T>
const pugi::xml_node& operator>>(const pugi::xml_node& node,
                                 util::RefCounted::SharedPtr<T>& object) {
  util::Serializable::SharedPtr read;
  node >> read;
  object = util::RefCounted::SharedPtr<T>(dynamic_cast<T*>(read.Get()));
  return node;
}

}  // namespace crypto
}  // namespace ostrel
