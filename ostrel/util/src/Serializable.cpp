/*
 * Saves objects to binary streams, XML nodes and JSON objects and restores them, with a header
 * before the body that names the type and its version. The binary header also carries a magic
 * number and the body size. Reading into an existing object hands the header to its Read method,
 * while reading into a SharedPtr looks the type name up in a process-wide map and lets the
 * registered factory build the object. A type therefore has to go through MapInitializer before a
 * SharedPtr reader meets its name.
 */
#include "ostrel/util/Serializable.h"

#include <cstring>
#include <pugixml.hpp>
#include <utility>

#include "ostrel/util/Exception.h"
#include "ostrel/util/JSON.h"
#include "ostrel/util/JSONMember.h"
#include "ostrel/util/StringUtils.h"
#include "ostrel/util/XMLUtils.h"

namespace ostrel {
namespace util {
namespace {

// The terms follow the order of operator<< for BinHeader: magic, length-prefixed type, version,
// body size. The two SizeT parts vary in width, so a type name of 10 characters and a body of 200
// bytes give 4 + 1 + 10 + 2 + 2 = 19.
std::size_t HeaderSize(std::size_t typeLength, ui64 bodySize) noexcept {
  return 4 + SizeT::Size(typeLength) + typeLength + 2 + SizeT::Size(bodySize);
}

[[noreturn]] void ThrowTypeMismatch(const std::string& got, const Serializable& object) {
  OSTREL_UTIL_THROW_MESSAGE("Corrupt serializable header. Got %s, expecting %s.", got.c_str(),
                            object.Type());
}

// One lock for the whole map besides each class's own once-lock: two classes may register at
// the same time, and a lookup may meet a registration. Constant-initialized, so registration
// from static initializers may use it.
SpinLock mapLock;

// A copy, so that the factory runs without the lock: reading an object may register others.
Serializable::Factories FindFactories(const std::string& type) {
  const Serializable::Map& map = Serializable::GetMap();
  {
    LockGuard<SpinLock> guard(mapLock);
    const auto entry = map.find(type);
    if (entry != map.end()) return entry->second;
  }
  OSTREL_UTIL_THROW_MESSAGE("Unknown serializable type: %s.", type.c_str());
}

// The header fields after the magic.
void ReadHeaderFields(Serializer& serializer, Serializable::BinHeader& header) {
  // The order has to mirror operator<< for BinHeader.
  serializer >> header.type >> header.version >> header.size;
}

Serializable::TextHeader ReadTextHeader(const pugi::xml_node& node) {
  Serializable::TextHeader header;
  // pugixml returns an empty string for a missing attribute, so a node without Type ends as an
  // unknown or mismatched type, and one without Version reads as version 0.
  header.type = node.attribute("Type").value();
  header.version = stringToui16(node.attribute("Version").value(), nullptr, 10);
  return header;
}

Serializable::TextHeader ReadTextHeader(const JSON::Object& json) {
  Serializable::TextHeader header;
  header.type = GetMember<JSON::String>(json, "Type")->value;
  header.version = GetMember<JSON::Number>(json, "Version")->To<ui16>();
  return header;
}

}  // namespace

Serializable::BinHeader::BinHeader(std::string type_, ui16 version_, ui64 size_)
    : magic(MAGIC), type(std::move(type_)), version(version_), size(size_) {}

std::size_t Serializable::BinHeader::Size() const noexcept {
  return HeaderSize(type.size(), size);
}

std::string Serializable::BinHeader::ToString(const std::string& tagName) const {
  // URL encoding keeps quotes and angle brackets in a type name from breaking the tag; Parse
  // reverses it.
  const Attributes attributes = {
      {"Magic", ui32Tostring(magic)},
      {"Type", URLEncode(type)},
      {"Version", ui32Tostring(version)},
      {"Size", ui64Tostring(size)},
  };
  return OpenTag(0, tagName, attributes, true, true);
}

// Stores the magic without comparing it with MAGIC, which is left to the caller.
void Serializable::BinHeader::Parse(const pugi::xml_node& element) {
  magic = stringToui32(element.attribute("Magic").value(), nullptr, 10);
  type = URLDecode(element.attribute("Type").value());
  version = stringToui16(element.attribute("Version").value(), nullptr, 10);
  size = stringToui64(element.attribute("Size").value(), nullptr, 10);
}

std::size_t Serializable::GetSize() const {
  // Asked for once because the body size counts twice: as the body itself and as a header field
  // whose width depends on it. With a 200-byte body and a 10-character type name the total is 19 +
  // 200 = 219.
  const std::size_t bodySize = Size();
  return HeaderSize(std::strlen(Type()), bodySize) + bodySize;
}

Serializable::Map& Serializable::GetMap() {
  // Never destroyed: objects may be recreated while other static objects are torn down.
  static Map* const map = new Map;
  return *map;
}

void Serializable::MapInitializer(const std::string& type, const Factories& factories) {
  Map& map = GetMap();  // created before the lock: no allocation of the map under a spin lock
  bool inserted = false;
  {
    LockGuard<SpinLock> guard(mapLock);
    inserted = map.emplace(type, factories).second;
  }
  // Thrown once the lock is released. emplace leaves the earlier entry in place, so a second
  // registration cannot replace the factories of the first.
  if (!inserted) OSTREL_UTIL_THROW_MESSAGE("'%s' is already registered.", type.c_str());
}

bool Serializable::IsType(const std::string& type) {
  const Map& map = GetMap();
  LockGuard<SpinLock> guard(mapLock);
  return map.count(type) != 0;
}

Serializer& operator<<(Serializer& serializer, const Serializable::BinHeader& header) {
  return serializer << header.magic << header.type << header.version << header.size;
}

Serializer& operator>>(Serializer& serializer, Serializable::BinHeader& header) {
  serializer >> header.magic;
  ReadHeaderFields(serializer, header);
  return serializer;
}

Serializer& operator<<(Serializer& serializer, const Serializable& object) {
  // Size() goes out before Write has produced a byte, so a change to what Write emits needs the
  // same change in Size().
  serializer << Serializable::BinHeader(object.Type(), object.Version(), object.Size());
  object.Write(serializer);
  return serializer;
}

Serializer& operator>>(Serializer& serializer, Serializable& object) {
  Serializable::BinHeader header;
  serializer >> header;
  // The whole header has been consumed by now: a throw leaves the object untouched but the stream
  // standing at the body.
  if (header.magic != Serializable::MAGIC || header.type != object.Type()) {
    ThrowTypeMismatch(header.type, object);
  }
  object.Read(header, serializer);
  return serializer;
}

Serializer& operator>>(Serializer& serializer, Serializable::SharedPtr& object) {
  Serializable::BinHeader header;
  serializer >> header.magic;
  // Nothing after a wrong magic is worth reading as a header.
  if (header.magic != Serializable::MAGIC) {
    OSTREL_UTIL_THROW_MESSAGE("Corrupt serializable header: %u.", header.magic);
  }
  ReadHeaderFields(serializer, header);
  // If the lookup or the factory throws, the caller's pointer keeps its old value.
  object = FindFactories(header.type).fromBinary(header, serializer);
  return serializer;
}

pugi::xml_node& operator<<(pugi::xml_node& node, const Serializable& object) {
  // The body shares this node with the header, so Write should not add Type or Version attributes
  // of its own; ReadTextHeader looks for those names on the same node.
  node.append_attribute("Type").set_value(object.Type());
  node.append_attribute("Version").set_value(ui32Tostring(object.Version()).c_str());
  object.Write(node);
  return node;
}

const pugi::xml_node& operator>>(const pugi::xml_node& node, Serializable& object) {
  const Serializable::TextHeader header = ReadTextHeader(node);
  if (header.type != object.Type()) ThrowTypeMismatch(header.type, object);
  object.Read(header, node);
  return node;
}

const pugi::xml_node& operator>>(const pugi::xml_node& node, Serializable::SharedPtr& object) {
  const Serializable::TextHeader header = ReadTextHeader(node);
  object = FindFactories(header.type).fromXML(header, node);
  return node;
}

JSON::Object& operator<<(JSON::Object& json, const Serializable& object) {
  json.Add("Type", std::string(object.Type()));
  json.Add("Version", object.Version());
  object.Write(json);
  return json;
}

const JSON::Object& operator>>(const JSON::Object& json, Serializable& object) {
  // Unlike the binary and XML readers, this one takes the type as given.
  object.Read(ReadTextHeader(json), json);
  return json;
}

const JSON::Object& operator>>(const JSON::Object& json, Serializable::SharedPtr& object) {
  const Serializable::TextHeader header = ReadTextHeader(json);
  object = FindFactories(header.type).fromJSON(header, json);
  return json;
}

}  // namespace util
}  // namespace ostrel
