/*
 * Holds one value of a type chosen at run time: a tag and a union, where numbers sit in the union
 * itself and SizeT, string and GUID values are heap objects the Variant owns. Clear frees by tag,
 * so the tag may name an owned type only while its pointer is valid; constructors, copies and
 * operator>> allocate before they set it. The same tags drive comparison, hashing, the XML form
 * shared by ToString and Parse, and the binary form, so a new type needs a case in each.
 */
#include "ostrel/util/Variant.h"

#include <cmath>
#include <cstring>
#include <pugixml.hpp>

#include "NumberText.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/GUID.h"
#include "ostrel/util/StringUtils.h"
#include "ostrel/util/XMLUtils.h"

namespace ostrel {
namespace util {
namespace {

// The text names, indexed by tag.
const char* const typeNames[] = {"invalid", "bool", "i8",  "ui8", "i16",   "ui16",   "i32", "ui32",
                                 "i64",     "ui64", "f32", "f64", "SizeT", "string", "GUID"};
// The names must stay in tag order, since both the lookup by tag and the search by name depend on
// the index.
constexpr ui32 typeCount = sizeof typeNames / sizeof typeNames[0];

// NaN is neither less nor greater, so it compares as 0 against any number.
template <typename T>
int Sign(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int Sign(int difference) { return difference < 0 ? -1 : (difference > 0 ? 1 : 0); }

// The usual float-to-unsigned conversion: values from 2^63 up lose 2^63 and set the top bit;
// lower values (negative ones included) convert as signed. NaN gives the indefinite 2^63.
ui64 FloatToUi64(f64 value) {
  constexpr f64 twoTo63 = 9223372036854775808.0;
  // The range is checked first because casting a double that i64 cannot hold is undefined; -2^63
  // itself fits and passes.
  if (std::isnan(value) || value < -twoTo63) return ui64(1) << 63;
  // 2^63 + 2048 becomes 2048 with the top bit set, 9223372036854777856. Hash passes an fmod
  // remainder, which stays below 2^64, so the difference fits i64.
  if (value >= twoTo63) return static_cast<ui64>(static_cast<i64>(value - twoTo63)) | (ui64(1) << 63);
  // Truncates toward zero, then wraps: -3.7 becomes -3, returned as 2^64 - 3.
  return static_cast<ui64>(static_cast<i64>(value));
}

}  // namespace

Variant::Variant(bool v) noexcept : Variant() { type = TypeBool, value.b = v; }
Variant::Variant(i8 v) noexcept : Variant() { type = TypeI8, value.int8 = v; }
Variant::Variant(ui8 v) noexcept : Variant() { type = TypeUi8, value.uint8 = v; }
Variant::Variant(i16 v) noexcept : Variant() { type = TypeI16, value.int16 = v; }
Variant::Variant(ui16 v) noexcept : Variant() { type = TypeUi16, value.uint16 = v; }
Variant::Variant(i32 v) noexcept : Variant() { type = TypeI32, value.int32 = v; }
Variant::Variant(ui32 v) noexcept : Variant() { type = TypeUi32, value.uint32 = v; }
Variant::Variant(i64 v) noexcept : Variant() { type = TypeI64, value.int64 = v; }
Variant::Variant(ui64 v) noexcept : Variant() { type = TypeUi64, value.uint64 = v; }
Variant::Variant(f32 v) noexcept : Variant() { type = TypeF32, value.float32 = v; }
Variant::Variant(f64 v) noexcept : Variant() { type = TypeF64, value.float64 = v; }

// The tag is set after new. If new throws, the delegated constructor has already completed, so the
// language runs the destructor, and the tag must not yet claim storage that was never obtained.
// The string and GUID constructors keep the same order.
Variant::Variant(const SizeT& v) : Variant() {
  value.sizeT = new SizeT(v);
  type = TypeSizeT;
}

Variant::Variant(const std::string& v) : Variant() {
  value.string = new std::string(v);
  type = TypeString;
}

Variant::Variant(const GUID& v) : Variant() {
  value.guid = new GUID(v);
  type = TypeGUID;
}

Variant::Variant(const Variant& other) : Variant() { CopyFrom(other); }

Variant::Variant(Variant&& other) noexcept : Variant() { MoveFrom(other); }

// Clear runs before the copy, so when an allocation throws, the target is left invalid and its old
// value is gone. Without the self-test, Clear would delete the storage about to be copied.
Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    Clear();
    CopyFrom(other);
  }
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    Clear();
    MoveFrom(other);
  }
  return *this;
}

// Expects a Variant that owns nothing: it overwrites value without freeing, so assignment calls
// Clear first. Owned types are duplicated, so the two Variants do not share a pointer.
void Variant::CopyFrom(const Variant& other) {
  switch (other.type) {
    case TypeSizeT: value.sizeT = new SizeT(*other.value.sizeT); break;
    case TypeString: value.string = new std::string(*other.value.string); break;
    case TypeGUID: value.guid = new GUID(*other.value.guid); break;
    default: value = other.value;
  }
  type = other.type;
}

// Takes over the pointer, then empties the source so that only one Variant deletes it. Like
// CopyFrom, it needs a target that owns nothing.
void Variant::MoveFrom(Variant& other) noexcept {
  type = other.type;
  value = other.value;
  other.type = TypeInvalid;
  other.value.bits = 0;
}

void Variant::Clear() noexcept {
  switch (type) {
    case TypeSizeT: delete value.sizeT; break;
    case TypeString: delete value.string; break;
    case TypeGUID: delete value.guid; break;
    default: break;
  }
  type = TypeInvalid;
  value.bits = 0;
}

// operator>> keeps unknown tags from a stream, so the bound is needed before indexing; such tags
// read as "invalid".
const char* Variant::TypeToString(ui32 type) noexcept {
  return type < typeCount ? typeNames[type] : typeNames[TypeInvalid];
}

// The match is exact, case included; a text that names no type, or "invalid" itself, ends as
// TypeInvalid.
ui32 Variant::StringToType(const std::string& text) noexcept {
  for (ui32 tag = TypeBool; tag < typeCount; ++tag) {
    if (text == typeNames[tag]) return tag;
  }
  return TypeInvalid;
}

// Counts what operator<< writes: the ui32 tag, then the payload. An i32 takes 4 + 4 = 8 bytes, an
// invalid Variant just the 4 of the tag.
std::size_t Variant::Size() const noexcept {
  std::size_t size = sizeof(ui32);
  switch (type) {
    case TypeBool:
    case TypeI8:
    case TypeUi8: return size + 1;
    case TypeI16:
    case TypeUi16: return size + 2;
    case TypeI32:
    case TypeUi32:
    case TypeF32: return size + 4;
    case TypeI64:
    case TypeUi64:
    case TypeF64: return size + 8;
    case TypeSizeT: return size + SizeT::Size(value.sizeT->value);
    case TypeString: return size + Serializer::Size(*value.string);
    case TypeGUID: return size + sizeof value.guid->data;
    default: return size;
  }
}

// The tag decides first, so an i8 of 5 sorts before a ui8 of 3, and numbers are ranked by value
// only within one type.
int Variant::Compare(const Variant& other) const {
  // Another kind's bytes (or pointer) mean nothing read as this kind.
  if (type != other.type) return type < other.type ? -1 : 1;
  switch (type) {
    case TypeBool: return Sign(value.b, other.value.b);
    case TypeI8: return Sign(value.int8, other.value.int8);
    case TypeUi8: return Sign(value.uint8, other.value.uint8);
    case TypeI16: return Sign(value.int16, other.value.int16);
    case TypeUi16: return Sign(value.uint16, other.value.uint16);
    case TypeI32: return Sign(value.int32, other.value.int32);
    case TypeUi32: return Sign(value.uint32, other.value.uint32);
    case TypeI64: return Sign(value.int64, other.value.int64);
    case TypeUi64: return Sign(value.uint64, other.value.uint64);
    case TypeF32: return Sign(value.float32, other.value.float32);
    case TypeF64: return Sign(value.float64, other.value.float64);
    case TypeSizeT: return Sign(value.sizeT->value, other.value.sizeT->value);
    // Case is ignored, and since c_str passes no length, the comparison ends at the first zero
    // byte.
    case TypeString:
      return Sign(StringCompareIgnoreCase(value.string->c_str(), other.value.string->c_str()));
    case TypeGUID:
      return Sign(std::memcmp(value.guid->data, other.value.guid->data, sizeof value.guid->data));
    default: return 0;
  }
}

// This string is the prefix: its own size limits the comparison, so "ab" matches "ABcd" with 0 but
// not the other way round. Other type pairs get the full Compare.
int Variant::PrefixCompare(const Variant& other) const {
  if (type == TypeString && other.type == TypeString) {
    return Sign(StringCompareIgnoreCase(value.string->c_str(), other.value.string->c_str(),
                                        value.string->size()));
  }
  return Compare(other);
}

ui64 Variant::Hash(ui64 radix) const {
  // radix is the divisor below, so zero is refused before a branch can divide by it.
  if (radix == 0) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  switch (type) {
    case TypeBool: return (value.b ? 1 : 0) % radix;
    // Sign extension makes equal signed integers of different widths agree: -1 as i8 or as i64
    // becomes 2^64 - 1, which is 5 for radix 10.
    case TypeI8: return static_cast<ui64>(static_cast<i64>(value.int8)) % radix;
    case TypeUi8: return value.uint8 % radix;
    case TypeI16: return static_cast<ui64>(static_cast<i64>(value.int16)) % radix;
    case TypeUi16: return value.uint16 % radix;
    case TypeI32: return static_cast<ui64>(static_cast<i64>(value.int32)) % radix;
    case TypeUi32: return value.uint32 % radix;
    case TypeI64: return static_cast<ui64>(value.int64) % radix;
    case TypeUi64: return value.uint64 % radix;
    case TypeF32: return FloatToUi64(std::fmod(value.float32, static_cast<f32>(radix)));
    case TypeF64: return FloatToUi64(std::fmod(value.float64, static_cast<f64>(radix)));
    case TypeSizeT: return value.sizeT->value % radix;
    case TypeString: return HashString(*value.string, radix);
    case TypeGUID: return HashString(value.guid->ToString(false), radix);
    default: return 0;
  }
}

void Variant::ThrowNotANumber() const {
  OSTREL_UTIL_THROW_MESSAGE("Varint type (%s) is not a number.", TypeToString(type));
}

// Writes one element with Type and Value attributes, which Parse reads back. An invalid or unknown
// tag gives the type "invalid" with an empty Value.
std::string Variant::ToString(std::size_t level, const std::string& tagName) const {
  std::string text;
  switch (type) {
    case TypeBool: text = boolTostring(value.b); break;
    case TypeI8:
    case TypeI16:
    case TypeI32:
    case TypeI64: text = i64Tostring(To<i64>()); break;
    case TypeUi8:
    case TypeUi16:
    case TypeUi32:
    case TypeUi64:
    case TypeSizeT: text = ui64Tostring(To<ui64>()); break;
    // Shortest round-trip digits: "%f" and "%g" would lose small values and digits.
    case TypeF32: text = FormatRoundTrip(value.float32); break;
    case TypeF64: text = FormatRoundTrip(value.float64); break;
    // Parse undoes this with URLDecode; the two must change together.
    case TypeString: text = URLEncode(*value.string); break;
    case TypeGUID: text = value.guid->ToString(false); break;
    default: break;
  }
  return OpenTag(level, tagName, {{"Type", TypeToString(type)}, {"Value", text}}, false, true);
}

// Clears first, so a conversion that throws leaves the Variant invalid, as does a missing or
// unknown Type; pugixml returns "" for an absent attribute.
void Variant::Parse(const pugi::xml_node& element) {
  Clear();
  const ui32 tag = StringToType(element.attribute("Type").value());
  const char* text = element.attribute("Value").value();  // "" when missing
  switch (tag) {
    // Just the exact text "true" is true; "1", "True" or a missing Value gives false.
    case TypeBool: *this = Variant(std::strcmp(text, "true") == 0); break;
    case TypeI8: *this = Variant(stringToi8(text)); break;
    case TypeUi8: *this = Variant(stringToui8(text)); break;
    case TypeI16: *this = Variant(stringToi16(text)); break;
    case TypeUi16: *this = Variant(stringToui16(text)); break;
    case TypeI32: *this = Variant(stringToi32(text)); break;
    case TypeUi32: *this = Variant(stringToui32(text)); break;
    case TypeI64: *this = Variant(stringToi64(text)); break;
    case TypeUi64: *this = Variant(stringToui64(text)); break;
    case TypeF32: *this = Variant(stringTof32(text)); break;
    case TypeF64: *this = Variant(stringTof64(text)); break;
    case TypeSizeT: *this = Variant(SizeT(stringTosize_t(text))); break;
    case TypeString: *this = Variant(URLDecode(text)); break;
    case TypeGUID: *this = Variant(GUID::FromString(text, false)); break;
    default: break;
  }
}

Serializer& operator<<(Serializer& serializer, const Variant& variant) {
  serializer << variant.type;
  switch (variant.type) {
    case Variant::TypeBool: return serializer << variant.value.b;
    case Variant::TypeI8: return serializer << variant.value.int8;
    case Variant::TypeUi8: return serializer << variant.value.uint8;
    case Variant::TypeI16: return serializer << variant.value.int16;
    case Variant::TypeUi16: return serializer << variant.value.uint16;
    case Variant::TypeI32: return serializer << variant.value.int32;
    case Variant::TypeUi32: return serializer << variant.value.uint32;
    case Variant::TypeI64: return serializer << variant.value.int64;
    case Variant::TypeUi64: return serializer << variant.value.uint64;
    case Variant::TypeF32: return serializer << variant.value.float32;
    case Variant::TypeF64: return serializer << variant.value.float64;
    case Variant::TypeSizeT: return serializer << *variant.value.sizeT;
    case Variant::TypeString: return serializer << *variant.value.string;
    case Variant::TypeGUID: return serializer << *variant.value.guid;
    default: return serializer;
  }
}

Serializer& operator>>(Serializer& serializer, Variant& variant) {
  variant.Clear();
  ui32 tag = 0;
  // Read into a local, so that if this read fails the variant stays invalid, as Clear left it.
  serializer >> tag;
  // Owned storage is in place (and owned by the Variant) before its bytes are read, so a
  // failed read leaves a Variant that releases cleanly.
  switch (tag) {
    case Variant::TypeSizeT: variant.value.sizeT = new SizeT(0); break;
    case Variant::TypeString: variant.value.string = new std::string(); break;
    case Variant::TypeGUID: variant.value.guid = new GUID(); break;
    default: break;
  }
  // Set once the allocation has succeeded: if new throws, the tag is still TypeInvalid and Clear
  // has no pointer to delete.
  variant.type = tag;
  switch (tag) {
    case Variant::TypeBool: return serializer >> variant.value.b;
    case Variant::TypeI8: return serializer >> variant.value.int8;
    case Variant::TypeUi8: return serializer >> variant.value.uint8;
    case Variant::TypeI16: return serializer >> variant.value.int16;
    case Variant::TypeUi16: return serializer >> variant.value.uint16;
    case Variant::TypeI32: return serializer >> variant.value.int32;
    case Variant::TypeUi32: return serializer >> variant.value.uint32;
    case Variant::TypeI64: return serializer >> variant.value.int64;
    case Variant::TypeUi64: return serializer >> variant.value.uint64;
    case Variant::TypeF32: return serializer >> variant.value.float32;
    case Variant::TypeF64: return serializer >> variant.value.float64;
    case Variant::TypeSizeT: return serializer >> *variant.value.sizeT;
    case Variant::TypeString: return serializer >> *variant.value.string;
    case Variant::TypeGUID: return serializer >> *variant.value.guid;
    default: return serializer;  // 0 or an unknown tag: nothing follows, the tag stays
  }
}

}  // namespace util
}  // namespace ostrel
