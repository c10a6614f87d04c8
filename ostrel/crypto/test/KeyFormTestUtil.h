#pragma once
// Helpers of the key and parameter tests: the three forms of an object written and read back
// through the registered factories, binary forms built by hand, and the openssl tool. One test
// thread uses them.

#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <string>

#include "CryptoTestUtil.h"
#include "TestStream.h"
#include "ostrel/crypto/OpenSSLInit.h"
#include "ostrel/crypto/Serializable.h"
#include "ostrel/util/JSON.h"

namespace ostrel {
namespace crypto {
namespace test {

using util::test::TestStream;

const ID FIXED_ID =
    ID::FromHexString("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// The framed binary form (big-endian), and an object of class T read back from bytes.
inline std::string BinaryOf(const util::Serializable& object) {
  TestStream stream(util::BigEndian);
  stream << object;
  return stream.bytes;
}

template <typename T>
util::RefCounted::SharedPtr<T> FromBinary(const std::string& bytes) {
  OpenSSLInit::RegisterSerializables();
  TestStream stream(util::BigEndian, bytes);
  stream.tellsSize = true;
  util::RefCounted::SharedPtr<T> object;
  stream >> object;
  return object;
}

// A binary form with the given type and body (the body's length in the header).
inline std::string FramedBinary(const std::string& type, const std::string& body) {
  TestStream stream(util::BigEndian);
  stream << util::Serializable::BinHeader(type, 1, body.size());
  return stream.bytes + body;
}

// The unframed body of an object's binary form.
inline std::string BodyOf(const util::Serializable& object) {
  TestStream stream(util::BigEndian);
  object.Write(stream);
  return stream.bytes;
}

inline util::JSON::Object JSONOf(const util::Serializable& object) {
  util::JSON::Object json;
  json << object;
  return json;
}

template <typename T>
util::RefCounted::SharedPtr<T> FromJSON(const util::JSON::Object& json) {
  OpenSSLInit::RegisterSerializables();
  util::RefCounted::SharedPtr<T> object;
  json >> object;
  return object;
}

// The form as an element "Object" of a new document.
struct XMLForm {
  pugi::xml_document document;
  pugi::xml_node node;
  explicit XMLForm(const util::Serializable& object) : node(document.append_child("Object")) {
    node << object;
  }
};

template <typename T>
util::RefCounted::SharedPtr<T> FromXML(const pugi::xml_node& node) {
  OpenSSLInit::RegisterSerializables();
  util::RefCounted::SharedPtr<T> object;
  node >> object;
  return object;
}

// Replaces (or adds) a JSON member of the given value.
inline void SetMember(util::JSON::Object& json, const std::string& name,
                      util::JSON::Value::SharedPtr value) {
  for (auto& member : json.values) {
    if (member.first == name) {
      member.second = value;
      return;
    }
  }
  json.Add(name, value);
}

inline void RemoveMember(util::JSON::Object& json, const std::string& name) {
  for (auto it = json.values.begin(); it != json.values.end(); ++it) {
    if (it->first == name) {
      json.values.erase(it);
      return;
    }
  }
}

inline util::JSON::Value::SharedPtr JSONString(const std::string& text) {
  return util::JSON::Value::SharedPtr(new util::JSON::String(text));
}

// What "openssl <arguments>" prints; a failure when it does not exit with 0.
inline std::string Openssl(const std::string& arguments) { return Tool("openssl " + arguments); }

}  // namespace test
}  // namespace crypto
}  // namespace ostrel
