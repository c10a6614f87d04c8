#pragma once
// The reader shared by the fuzz targets of stored crypto objects: the first byte picks the form
// (0: binary, big-endian; 1: JSON text; 2: XML text), the rest is read as a registered
// serializable object. A null result when the input holds no object; Exceptions pass on.

#include <cstddef>
#include <cstdint>
#include <pugixml.hpp>
#include <string>

#include "ostrel/crypto/OpenSSLInit.h"
#include "ostrel/util/Buffer.h"
#include "ostrel/util/JSON.h"
#include "ostrel/util/Serializable.h"

inline ostrel::util::Serializable::SharedPtr ReadSerializableForm(const std::uint8_t* data,
                                                                  std::size_t size) {
  using namespace ostrel;
  util::Serializable::SharedPtr object;
  if (size < 1) return object;
  crypto::OpenSSLInit::RegisterSerializables();
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      util::TenantReadBuffer view(util::BigEndian, data + 1, size - 1);
      view >> object;
      break;
    }
    case 1: {
      const util::JSON::Value::SharedPtr value = util::JSON::ParseValue(text);
      const util::JSON::Object* json = value && value->GetType() == util::JSON::Object::TypeName
                                           ? static_cast<const util::JSON::Object*>(value.Get())
                                           : nullptr;
      if (json != nullptr) *json >> object;
      break;
    }
    default: {
      pugi::xml_document document;
      if (document.load_string(text.c_str())) document.first_child() >> object;
      break;
    }
  }
  return object;
}

// ReadSerializableForm, then the object written back in its binary form, which every object
// read must allow. Exceptions pass on.
inline ostrel::util::Serializable::SharedPtr ReadAndWriteBack(const std::uint8_t* data,
                                                              std::size_t size) {
  using namespace ostrel;
  util::Serializable::SharedPtr object = ReadSerializableForm(data, size);
  if (object) {
    util::Buffer written(util::BigEndian, object->GetSize());
    written << *object;
  }
  return object;
}
