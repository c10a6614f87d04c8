#pragma once
// Variant: a tagged value of one of fourteen kinds (bool, the integers i8 to ui64, f32, f64,
// SizeT, string, GUID). It owns its SizeT, string and GUID values (copies are deep), and can be
// compared, hashed, converted to a number, serialized and written as XML. A Variant is a plain
// value: not synchronized; one thread changes it at a time.

#include <cstddef>
#include <limits>
#include <string>
#include <type_traits>

#include "ostrel/util/Serializer.h"
#include "ostrel/util/Types.h"

namespace pugi {
class xml_node;
}  // namespace pugi

namespace ostrel {
namespace util {

struct GUID;

class Variant {
 public:
  // The tags. Stored in the binary form: the numbers are fixed.
  enum : ui32 {
    TypeInvalid = 0,
    TypeBool = 1,
    TypeI8 = 2,
    TypeUi8 = 3,
    TypeI16 = 4,
    TypeUi16 = 5,
    TypeI32 = 6,
    TypeUi32 = 7,
    TypeI64 = 8,
    TypeUi64 = 9,
    TypeF32 = 10,
    TypeF64 = 11,
    TypeSizeT = 12,
    TypeString = 13,
    TypeGUID = 14,
  };

  // The numeric kinds, the targets of To.
  template <typename T>
  static constexpr bool IsNumber =
      std::is_same_v<T, i8> || std::is_same_v<T, ui8> || std::is_same_v<T, i16> ||
      std::is_same_v<T, ui16> || std::is_same_v<T, i32> || std::is_same_v<T, ui32> ||
      std::is_same_v<T, i64> || std::is_same_v<T, ui64> || std::is_same_v<T, f32> ||
      std::is_same_v<T, f64> || std::is_same_v<T, SizeT>;

  Variant() noexcept : type(TypeInvalid) { value.bits = 0; }
  Variant(bool v) noexcept;
  Variant(i8 v) noexcept;
  Variant(ui8 v) noexcept;
  Variant(i16 v) noexcept;
  Variant(ui16 v) noexcept;
  Variant(i32 v) noexcept;
  Variant(ui32 v) noexcept;
  Variant(i64 v) noexcept;
  Variant(ui64 v) noexcept;
  Variant(f32 v) noexcept;
  Variant(f64 v) noexcept;
  Variant(const SizeT& v);
  Variant(const std::string& v);
  Variant(const GUID& v);
  // A string literal would silently become a bool.
  Variant(const char*) = delete;

  Variant(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  ~Variant() { Clear(); }

  // The tag; a Variant read from a stream may hold a tag outside the table.
  ui32 GetType() const noexcept { return type; }
  // Releases an owned value and makes the Variant invalid (tag 0).
  void Clear() noexcept;

  // The text name of a tag ("i32", "SizeT"...); "invalid" for 0 and unknown tags.
  static const char* TypeToString(ui32 type) noexcept;
  // The tag whose name equals text exactly (case matters); 0 for any other text.
  static ui32 StringToType(const std::string& text) noexcept;

  // Bytes of the binary form: 4 for the tag plus the value's bytes.
  std::size_t Size() const noexcept;

  // -1, 0 or 1, both values read as this Variant's kind: false < true, integers by value,
  // floats by < both ways (NaN equals everything), strings ignoring ASCII case, GUIDs byte by
  // byte; 0 for an invalid tag. Variants of different kinds order by their tags.
  int Compare(const Variant& other) const;
  // As Compare, but a string compares equal to any longer string it begins (ignoring case).
  int PrefixCompare(const Variant& other) const;
  bool operator==(const Variant& other) const { return Compare(other) == 0; }
  bool operator!=(const Variant& other) const { return Compare(other) != 0; }
  bool operator<(const Variant& other) const { return Compare(other) == -1; }
  bool operator>(const Variant& other) const { return Compare(other) == 1; }

  // A bucket number: integers (sign-extended, then unsigned) and SizeT modulo radix, floats
  // by their floating remainder, strings by HashString, GUIDs by HashString of their text;
  // 0 for an invalid tag. 87 when radix is 0.
  ui64 Hash(ui64 radix) const;

  // The value converted to T (an integer, float or SizeT kind) for the numeric tags; a float
  // out of an integer type's range saturates and NaN gives 0. Other tags throw -1 "Varint type
  // (%s) is not a number.".
  template <typename T>
  T To() const;

  // An open start tag (with line end) named tagName at the level, with the attributes "Type"
  // and "Value"; the caller adds children and the close tag.
  std::string ToString(std::size_t level, const std::string& tagName) const;
  // Reads "Type" and "Value" of an element written by ToString.
  void Parse(const pugi::xml_node& element);

  // Binary form: the tag as ui32, then the value by kind (nothing for 0 or an unknown tag,
  // which is kept as read).
  friend Serializer& operator<<(Serializer& serializer, const Variant& variant);
  friend Serializer& operator>>(Serializer& serializer, Variant& variant);

 private:
  template <typename T, typename S>
  static T Convert(S v) noexcept;
  [[noreturn]] void ThrowNotANumber() const;
  // Take other's value into this cleared Variant.
  void CopyFrom(const Variant& other);
  void MoveFrom(Variant& other) noexcept;

  ui32 type;
  union {
    bool b;
    i8 int8;
    ui8 uint8;
    i16 int16;
    ui16 uint16;
    i32 int32;
    ui32 uint32;
    i64 int64;
    ui64 uint64;
    f32 float32;
    f64 float64;
    SizeT* sizeT;
    std::string* string;
    GUID* guid;
    ui64 bits;  // the whole union, for copying a scalar of any kind
  } value;
};

template <typename T, typename S>
T Variant::Convert(S v) noexcept {
  if constexpr (std::is_same_v<T, SizeT>) {
    return SizeT(Convert<ui64>(v));
  } else if constexpr (std::is_floating_point_v<S> && std::is_integral_v<T>) {
    // Out-of-range float to integer is undefined in C++: saturate instead.
    if (v != v) return 0;
    if (v <= static_cast<S>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    // max () + 1 is a power of two, so it converts to S exactly.
    if (v >= static_cast<S>(std::numeric_limits<T>::max() / 2 + 1) * 2) {
      return std::numeric_limits<T>::max();
    }
    return static_cast<T>(v);
  } else {
    return static_cast<T>(v);
  }
}

template <typename T>
T Variant::To() const {
  static_assert(IsNumber<T>, "Variant::To converts to the numeric kinds only");
  switch (type) {
    case TypeI8: return Convert<T>(value.int8);
    case TypeUi8: return Convert<T>(value.uint8);
    case TypeI16: return Convert<T>(value.int16);
    case TypeUi16: return Convert<T>(value.uint16);
    case TypeI32: return Convert<T>(value.int32);
    case TypeUi32: return Convert<T>(value.uint32);
    case TypeI64: return Convert<T>(value.int64);
    case TypeUi64: return Convert<T>(value.uint64);
    case TypeF32: return Convert<T>(value.float32);
    case TypeF64: return Convert<T>(value.float64);
    case TypeSizeT: return Convert<T>(value.sizeT->value);
    default: ThrowNotANumber();
  }
}

}  // namespace util
}  // namespace ostrel
