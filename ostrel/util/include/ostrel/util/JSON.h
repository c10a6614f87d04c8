#pragma once
// The library's JSON document model: a tree of reference-counted nodes (Bool, Null, Number,
// String, Array, Object under the abstract Value) through which objects write and read their
// JSON forms, and the conversion of a tree to and from text (ParseValue, FormatValue).
// No locks: separate trees may be used on different threads and one tree may be shared
// read-only; a tree that one thread changes must not be used by another at the same time.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/util/Heap.h"
#include "ostrel/util/RefCounted.h"
#include "ostrel/util/Types.h"
#include "ostrel/util/Variant.h"

namespace ostrel {
namespace util {
namespace JSON {

class Parser;

// A node. Its class is told by the pointer GetType returns: each class returns its one
// TypeName constant, which is also the name shown in messages.
class Value : public virtual RefCounted {
 public:
  using SharedPtr = RefCounted::SharedPtr<Value>;

  virtual const char* GetType() const = 0;

  // The content as T: bool of a Bool, std::string of a String, a numeric kind of the Variant
  // (Variant::To) of a Number. Another class throws -1 "Value type %s is not %s.".
  template <typename T>
  T To() const;

 protected:
  // Throws -1 "Value type %s is not %s." unless this node's class has that type name.
  void CheckType(const char* typeName) const;
};

class Bool final : public Value {
 public:
  OSTREL_UTIL_DECLARE_HEAP(JSON::Bool, 256)
  static const char TypeName[];

  explicit Bool(bool value_ = false) : value(value_) {}
  const char* GetType() const override { return TypeName; }

  bool value;
};

class Null final : public Value {
 public:
  OSTREL_UTIL_DECLARE_HEAP(JSON::Null, 256)
  static const char TypeName[];

  const char* GetType() const override { return TypeName; }
};

class Number final : public Value {
 public:
  OSTREL_UTIL_DECLARE_HEAP(JSON::Number, 256)
  static const char TypeName[];

  // Keeps the Variant's kind as given: the parser stores f64, typed adds their own kind.
  explicit Number(Variant value_ = Variant()) : value(std::move(value_)) {}
  const char* GetType() const override { return TypeName; }

  // The value as an f32. While value still holds what the parsed text says, the text is read
  // in single precision: narrowing the double would round twice and could miss the f32 that
  // was written. Otherwise value narrowed.
  f32 ToF32() const;

  Variant value;
  std::string text;  // the number as the parser read it; empty for numbers made in code
};

class String final : public Value {
 public:
  OSTREL_UTIL_DECLARE_HEAP(JSON::String, 256)
  static const char TypeName[];

  explicit String(std::string value_ = std::string()) : value(std::move(value_)) {}
  const char* GetType() const override { return TypeName; }

  // Bytes. From the parser: the text's own bytes as they are (0x80 to 0xFF pass unchecked), and
  // escapes as UTF-8, a lone surrogate escape as U+FFFD.
  std::string value;
};

// An ordered list of non-null nodes, each held by one reference (a node may sit in several
// containers). A container can never hold itself, directly or through others.
class Array final : public Value {
 public:
  OSTREL_UTIL_DECLARE_HEAP(JSON::Array, 256)
  static const char TypeName[];

  Array() = default;
  // One String per piece of text between separators: empty pieces between separators or
  // before a leading one are kept; a separator at the end adds no empty piece. 87 for a null
  // or empty separator.
  Array(const std::string& text, const char* separator, std::size_t separatorLength);
  const char* GetType() const override { return TypeName; }

  // Appends value. 87 for null, or when value is this array or holds it.
  void Add(Value::SharedPtr value);
  // The element at index as a T, or null when it is of another class. 87 when out of range.
  template <typename T>
  RefCounted::SharedPtr<T> Get(std::size_t index) const;
  // Removes the element at index; later ones move down. 87 when out of range.
  void Remove(std::size_t index);
  // The text of every element, each followed by the separator. 87 for a null or empty
  // separator; -1 "Array contains non string values." when an element is not a String.
  std::string ToString(const char* separator, std::size_t separatorLength) const;

  std::vector<Value::SharedPtr> values;

 private:
  friend class Parser;
  void CheckIndex(std::size_t index) const;
};

// An ordered list of (name, node) members. Names are non-empty and need not be unique: lookups
// scan from the first member and take the first whose name matches byte for byte.
class Object final : public Value {
 public:
  OSTREL_UTIL_DECLARE_HEAP(JSON::Object, 256)
  static const char TypeName[];

  const char* GetType() const override { return TypeName; }

  // Appends the member. 87 for an empty name, a null value, or a value that is this object or
  // holds it.
  void Add(const std::string& name, Value::SharedPtr value);
  // Appends a String. 87 for an empty name.
  void Add(const std::string& name, const std::string& value);
  // Appends a Number whose Variant has exactly the kind T. 87 for an empty name.
  template <typename T, typename = std::enable_if_t<Variant::IsNumber<T>>>
  void Add(const std::string& name, T value) {
    AddMember(name, Value::SharedPtr(new Number(Variant(value))));
  }
  // The first member named name as a T (Bool, Number, String, Array or Object): null when it
  // is of another class; a new T with default content when no member has the name (the
  // object is not changed).
  template <typename T>
  RefCounted::SharedPtr<T> Get(const std::string& name) const;
  bool Contains(const std::string& name) const;
  // Removes the first member named name, if any.
  void Remove(const std::string& name);

  std::vector<std::pair<std::string, Value::SharedPtr>> values;

 private:
  friend class Parser;
  // Appends after the name and null checks, without the containment check (for values that
  // cannot hold this object).
  void AddMember(const std::string& name, Value::SharedPtr value);
  const Value* Find(const std::string& name) const;
};

// Parses the first value of text, read up to its first NUL byte; whatever follows that value
// is not read. Null when the text holds no value at its start (empty, blank, or starting with
// ] } : or ,). Malformed text throws -1 with the position and a short excerpt of the input;
// nesting deeper than 512 arrays and objects is refused the same way.
Value::SharedPtr ParseValue(const std::string& text);

// The text of value, indentationWidth blanks per level starting at indentationLevel, with no
// trailing line end. Integer numbers are written exactly, floats in their shortest round-trip
// form (NaN, Infinity, -Infinity for the others); strings escape the quote, the backslash and
// every control byte. -1 for a Number without a number or nesting deeper than 512 levels.
std::string FormatValue(const Value& value, std::size_t indentationLevel,
                        std::size_t indentationWidth);

template <typename T>
T Value::To() const {
  if constexpr (std::is_same_v<T, bool>) {
    CheckType(Bool::TypeName);
    return static_cast<const Bool*>(this)->value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    CheckType(String::TypeName);
    return static_cast<const String*>(this)->value;
  } else {
    static_assert(Variant::IsNumber<T>, "To converts to bool, std::string or a numeric kind");
    CheckType(Number::TypeName);
    const Number* number = static_cast<const Number*>(this);
    if constexpr (std::is_same_v<T, f32>) return number->ToF32();
    return number->value.To<T>();
  }
}

template <typename T>
RefCounted::SharedPtr<T> Array::Get(std::size_t index) const {
  CheckIndex(index);
  Value* element = values[index].Get();
  if (element->GetType() != T::TypeName) return nullptr;
  return RefCounted::SharedPtr<T>(static_cast<T*>(element));
}

template <typename T>
RefCounted::SharedPtr<T> Object::Get(const std::string& name) const {
  const Value* member = Find(name);
  if (member == nullptr) return RefCounted::SharedPtr<T>(new T());
  if (member->GetType() != T::TypeName) return nullptr;
  return RefCounted::SharedPtr<T>(static_cast<T*>(const_cast<Value*>(member)));
}

}  // namespace JSON
}  // namespace util
}  // namespace ostrel
