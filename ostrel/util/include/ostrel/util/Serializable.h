#pragma once
// Serializable: the base of objects with a binary form (BinHeader, then body), an XML form and
// a JSON form, each carrying the type name and version; the process-wide registry recreates an
// object of any registered class from a form. Objects are not synchronized; the registry is:
// StaticInit may run on any thread, and registration and lookups take one registry-wide lock.

#include <atomic>
#include <cstddef>
#include <map>
#include <string>

#include "ostrel/util/LockGuard.h"
#include "ostrel/util/RefCounted.h"
#include "ostrel/util/Serializer.h"
#include "ostrel/util/SpinLock.h"
#include "ostrel/util/Types.h"

namespace pugi {
class xml_node;
}  // namespace pugi

namespace ostrel {
namespace util {

namespace JSON {
class Object;
}  // namespace JSON

class Serializable : public virtual RefCounted {
 public:
  using SharedPtr = RefCounted::SharedPtr<Serializable>;

  // The first field of every binary form.
  static constexpr ui32 MAGIC = 0x46415253;

  // What precedes a binary body: the magic, then the class's type name, version and the byte
  // count of the body. Stored and sent in this order.
  struct BinHeader {
    ui32 magic = 0;
    std::string type;
    ui16 version = 0;
    SizeT size;

    BinHeader() = default;
    // A valid header (magic set) for a body of size bytes.
    BinHeader(std::string type_, ui16 version_, ui64 size_);

    // Bytes of the binary form: 4 + SizeT::Size (type length) + type length + 2 +
    // SizeT::Size (size).
    std::size_t Size() const noexcept;
    // A closed start tag at level 0 with a line end, with the attributes "Magic", "Type"
    // (URL-encoded), "Version" and "Size" in decimal.
    std::string ToString(const std::string& tagName) const;
    // Reads the attributes that ToString writes; a missing one reads as 0 or an empty type.
    void Parse(const pugi::xml_node& element);
  };

  // What the text forms carry: the "Type" and "Version" of the object.
  struct TextHeader {
    std::string type;
    ui16 version = 0;
  };

  // Each creates an object of its class whose matching Read has been given the arguments.
  struct Factories {
    SharedPtr (*fromJSON)(const TextHeader& header, const JSON::Object& object);
    SharedPtr (*fromXML)(const TextHeader& header, const pugi::xml_node& node);
    SharedPtr (*fromBinary)(const BinHeader& header, Serializer& serializer);
  };

  // Type name to factories, ordered by byte comparison of the names.
  using Map = std::map<std::string, Factories>;

  // Bytes of the binary body (without the header).
  virtual std::size_t Size() const = 0;
  // The registered type name, the same for every instance of the class.
  virtual const char* Type() const = 0;
  virtual ui16 Version() const = 0;
  // Fill the object from a form whose header has been read and checked.
  virtual void Read(const TextHeader& header, const JSON::Object& object) = 0;
  virtual void Read(const TextHeader& header, const pugi::xml_node& node) = 0;
  virtual void Read(const BinHeader& header, Serializer& serializer) = 0;
  // Add the object's own members, attributes and children, or write exactly Size () bytes.
  virtual void Write(JSON::Object& object) const = 0;
  virtual void Write(pugi::xml_node& node) const = 0;
  virtual void Write(Serializer& serializer) const = 0;

  // Bytes of the complete binary form: header plus body.
  std::size_t GetSize() const;

  // The registry, created empty on the first call and never destroyed. The map itself is not
  // locked: change and query it through MapInitializer, IsType and the readers, which lock it.
  static Map& GetMap();
  // Adds type with its factories; -1 "'%s' is already registered." when the name is present
  // (the existing entry stays).
  static void MapInitializer(const std::string& type, const Factories& factories);
  static bool IsType(const std::string& type);

  // The body of a class's StaticInit: registers T (derived from Serializable and default
  // constructible) under typeName with factories that make a new T and call its Read. Runs
  // at most once per T and process; a failed registration throws and may be retried.
  template <typename T>
  static void RegisterType(const char* typeName);

 private:
  template <typename T>
  static SharedPtr Create(const TextHeader& header, const JSON::Object& object);
  template <typename T>
  static SharedPtr Create(const TextHeader& header, const pugi::xml_node& node);
  template <typename T>
  static SharedPtr Create(const BinHeader& header, Serializer& serializer);
};

// The binary header alone.
Serializer& operator<<(Serializer& serializer, const Serializable::BinHeader& header);
Serializer& operator>>(Serializer& serializer, Serializable::BinHeader& header);

// Binary form: the header from the object's Type, Version and Size, then its body.
Serializer& operator<<(Serializer& serializer, const Serializable& object);
// Into an object of a known class: -1 "Corrupt serializable header. Got %s, expecting %s."
// unless the header has the magic and the object's type.
Serializer& operator>>(Serializer& serializer, Serializable& object);
// A new object of the registered class the header names: -1 "Corrupt serializable header:
// %u." for a wrong magic (checked first), -1 "Unknown serializable type: %s." for a type that
// is not registered.
Serializer& operator>>(Serializer& serializer, Serializable::SharedPtr& object);

// XML form: appends the attributes "Type" and "Version", then the object's own.
pugi::xml_node& operator<<(pugi::xml_node& node, const Serializable& object);
// As the binary readers, with the attributes "Type" and "Version" as the header (a missing
// attribute reads as empty text).
const pugi::xml_node& operator>>(const pugi::xml_node& node, Serializable& object);
const pugi::xml_node& operator>>(const pugi::xml_node& node, Serializable::SharedPtr& object);

// JSON form: adds the members "Type" (string) and "Version" (ui16 number), then the object's.
JSON::Object& operator<<(JSON::Object& json, const Serializable& object);
// "Type" and "Version" are read by the typed getters of the model (a member of the wrong kind
// throws the model's errors). Into an object of a known class: the type is not compared.
const JSON::Object& operator>>(const JSON::Object& json, Serializable& object);
// A new object of the registered class: -1 "Unknown serializable type: %s." as above.
const JSON::Object& operator>>(const JSON::Object& json, Serializable::SharedPtr& object);

template <typename T>
void Serializable::RegisterType(const char* typeName) {
  // Constant-initialized, so usable from other static initializers.
  static SpinLock lock;
  static std::atomic<bool> registered{false};
  if (registered.load(std::memory_order_acquire)) return;
  LockGuard<SpinLock> guard(lock);
  if (registered.load(std::memory_order_relaxed)) return;
  MapInitializer(typeName, Factories{&Create<T>, &Create<T>, &Create<T>});
  registered.store(true, std::memory_order_release);
}

template <typename T>
Serializable::SharedPtr Serializable::Create(const TextHeader& header,
                                             const JSON::Object& object) {
  RefCounted::SharedPtr<T> created(new T());
  created->Read(header, object);
  return created;
}

template <typename T>
Serializable::SharedPtr Serializable::Create(const TextHeader& header,
                                             const pugi::xml_node& node) {
  RefCounted::SharedPtr<T> created(new T());
  created->Read(header, node);
  return created;
}

template <typename T>
Serializable::SharedPtr Serializable::Create(const BinHeader& header, Serializer& serializer) {
  RefCounted::SharedPtr<T> created(new T());
  created->Read(header, serializer);
  return created;
}

}  // namespace util
}  // namespace ostrel
