/*
 * Fills a protobuf message from a parsed JSON document through reflection, handling the plain
 * cases itself and giving up on the rest. read_json() clears the message and descends through
 * read_message(), which matches members to fields and passes values to read_value() or read_map();
 * these come back to read_message() for nested messages. Any value the helpers do not take throws
 * declined, which unwinds to read_json(), and the caller gets false and an empty message.
 * Separately, json_read_cost() walks the same document against the message type and adds up the
 * memory the result would need, building nothing.
 */
#include "json_reader.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "payload_cost.h"

namespace vexo::api {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using json = nlohmann::json;

// A value left to the protocol library's reader.
struct declined {};

// An integer of the document, when it is one (not a number with a fraction or an exponent).
bool integer(const json& value, std::int64_t& number, bool& above_int64) {
  above_int64 = false;
  // Tested first because is_number_integer() is true for unsigned values as well. Above the int64
  // range the cast wraps, 9223372036854775808 turning into the lowest int64, so number means
  // nothing once above_int64 is set.
  if (value.is_number_unsigned()) {
    const std::uint64_t unsigned_number = value.get<std::uint64_t>();
    above_int64 = unsigned_number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    number = static_cast<std::int64_t>(unsigned_number);
    return true;
  }
  if (value.is_number_integer()) {
    number = value.get<std::int64_t>();
    return true;
  }
  return false;
}

// A 64-bit integer written as a string: plain decimal digits, at most 18 of them so that it
// fits either type, after a minus sign where the type is signed (the library refuses any sign on
// an unsigned one, "-0" too); other spellings are left to the library.
bool decimal_string(const json& value, bool is_signed, std::int64_t& number) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  const std::size_t first = is_signed && !text.empty() && text[0] == '-' ? 1 : 0;
  const std::size_t digits = text.size() - first;
  // Eighteen nines are below the int64 maximum of about 9.2e18, so the sum below cannot overflow.
  // "-42" has first 1 and two digits and gives -42; "-", "" and "007" are refused here.
  if (digits == 0 || digits > 18 || (text[first] == '0' && digits > 1)) return false;
  std::int64_t magnitude = 0;
  for (std::size_t i = first; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    magnitude = magnitude * 10 + (text[i] - '0');
  }
  number = first == 1 ? -magnitude : magnitude;
  return true;
}

// The number as an integer within low and high, or declined. A string is not checked against the
// bounds, so strings may be true only with the full int64 range; the 32-bit and enum callers pass
// false.
std::int64_t signed_integer(const json& value, std::int64_t low, std::int64_t high, bool strings) {
  std::int64_t number = 0;
  bool above_int64 = false;
  if (integer(value, number, above_int64)) {
    if (above_int64 || number < low || number > high) throw declined();
    return number;
  }
  if (strings && decimal_string(value, true, number)) return number;
  throw declined();
}

std::uint64_t unsigned_integer(const json& value, std::uint64_t high, bool strings) {
  std::int64_t number = 0;
  bool above_int64 = false;
  if (integer(value, number, above_int64)) {
    if (above_int64) {
      // Read again from the document, as number has wrapped: 10000000000000000000 fits uint64 but
      // not int64.
      if (value.get<std::uint64_t>() > high) throw declined();
      return value.get<std::uint64_t>();
    }
    if (number < 0 || static_cast<std::uint64_t>(number) > high) throw declined();
    return static_cast<std::uint64_t>(number);
  }
  if (strings && decimal_string(value, false, number)) return static_cast<std::uint64_t>(number);
  throw declined();
}

// A finite number; integers only where the floating type holds them exactly (the library
// refuses those it would round).
double floating(const json& value, double largest, std::int64_t exact) {
  std::int64_t number = 0;
  bool above_int64 = false;
  if (integer(value, number, above_int64)) {
    // exact is 2^53 for double and 2^24 for float, the ends of the range where each integer has
    // its own floating value. For a float field 16777216 passes, while 16777217 would be rounded
    // and is declined.
    if (above_int64 || number > exact || number < -exact) throw declined();
    return static_cast<double>(number);
  }
  if (!value.is_number_float()) throw declined();
  const double real = value.get<double>();
  // For a float field largest is the float maximum, so the caller's narrowing cast stays in range;
  // it may still round a fraction such as 0.1.
  if (!std::isfinite(real) || real > largest || real < -largest) throw declined();
  return real;
}

// Takes a value's name or its number, but only one the enum declares: unknown names and numbers
// are declined, as is 1.0, which the document holds as a floating number.
int enum_number(const json& value, const FieldDescriptor& field) {
  const google::protobuf::EnumDescriptor& type = *field.enum_type();
  // This enum stands for JSON null, which has rules of its own.
  if (type.full_name() == "google.protobuf.NullValue") throw declined();
  const google::protobuf::EnumValueDescriptor* named = nullptr;
  if (value.is_string()) {
    named = type.FindValueByName(value.get_ref<const std::string&>());
  } else if (value.is_number_integer()) {
    // The range check comes before the cast to int, which could otherwise turn a large number into
    // a declared one.
    const std::int64_t number = signed_integer(value, std::numeric_limits<std::int32_t>::min(),
                                               std::numeric_limits<std::int32_t>::max(), false);
    named = type.FindValueByNumber(static_cast<int>(number));
  }
  if (named == nullptr) throw declined();
  return named->number();
}

// Declared ahead because read_value() and read_message() call each other. They recurse once per
// nested message, so the document's depth must have been bounded before.
void read_message(const json& document, Message& message);

// One value of a field that is not a map: into the singular field, or added to the list.
void read_value(const json& value, Message& message, const Reflection& reflection, const FieldDescriptor& field) {
  // A map entry's value field is singular, so read_map() gets the Set calls here even though the
  // map field itself counts as repeated.
  const bool add = field.is_repeated();
  constexpr std::int64_t int32_low = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t int32_high = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t int64_low = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t int64_high = std::numeric_limits<std::int64_t>::max();
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      const auto number = static_cast<std::int32_t>(signed_integer(value, int32_low, int32_high, false));
      add ? reflection.AddInt32(&message, &field, number) : reflection.SetInt32(&message, &field, number);
      return;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      const auto number = static_cast<std::uint32_t>(unsigned_integer(value, std::numeric_limits<std::uint32_t>::max(), false));
      add ? reflection.AddUInt32(&message, &field, number) : reflection.SetUInt32(&message, &field, number);
      return;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      const std::int64_t number = signed_integer(value, int64_low, int64_high, true);
      add ? reflection.AddInt64(&message, &field, number) : reflection.SetInt64(&message, &field, number);
      return;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      const std::uint64_t number = unsigned_integer(value, std::numeric_limits<std::uint64_t>::max(), true);
      add ? reflection.AddUInt64(&message, &field, number) : reflection.SetUInt64(&message, &field, number);
      return;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      const double number = floating(value, std::numeric_limits<double>::max(), std::int64_t{1} << 53);
      add ? reflection.AddDouble(&message, &field, number) : reflection.SetDouble(&message, &field, number);
      return;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      const auto number = static_cast<float>(floating(value, std::numeric_limits<float>::max(), std::int64_t{1} << 24));
      add ? reflection.AddFloat(&message, &field, number) : reflection.SetFloat(&message, &field, number);
      return;
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      if (!value.is_boolean()) throw declined();
      add ? reflection.AddBool(&message, &field, value.get<bool>()) : reflection.SetBool(&message, &field, value.get<bool>());
      return;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      const int number = enum_number(value, field);
      add ? reflection.AddEnumValue(&message, &field, number) : reflection.SetEnumValue(&message, &field, number);
      return;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      // This C++ type covers bytes fields too; their JSON text is Base64, so they are declined.
      if (field.type() != FieldDescriptor::TYPE_STRING || !value.is_string()) throw declined();
      const std::string& text = value.get_ref<const std::string&>();
      add ? reflection.AddString(&message, &field, text) : reflection.SetString(&message, &field, text);
      return;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // Types such as Timestamp or Any have JSON forms of their own instead of one member per
      // field.
      if (field.message_type()->well_known_type() != Descriptor::WELLKNOWNTYPE_UNSPECIFIED) throw declined();
      // The submessage is attached to its parent before it is read, so a decline further down
      // leaves it half filled until read_json() clears the whole message.
      read_message(value, add ? *reflection.AddMessage(&message, &field) : *reflection.MutableMessage(&message, &field));
      return;
  }
  throw declined();
}

void read_map(const json& value, Message& message, const Reflection& reflection, const FieldDescriptor& field) {
  const Descriptor& entry_type = *field.message_type();
  // JSON member names are strings, so keys of another type would have to be converted; those maps
  // are declined.
  if (!value.is_object() || entry_type.map_key()->type() != FieldDescriptor::TYPE_STRING) throw declined();
  for (const auto& [key, item] : value.items()) {
    // Reflection presents a map as a repeated field of entry messages with a key and a value. The
    // document's object holds each name once, so no key is added twice.
    Message& entry = *reflection.AddMessage(&message, &field);
    const Reflection& entry_reflection = *entry.GetReflection();
    entry_reflection.SetString(&entry, entry_type.map_key(), key);
    if (item.is_null()) throw declined();
    read_value(item, entry, entry_reflection, *entry_type.map_value());
  }
}

// The field a member names: by its JSON name (the first field in order that has it), else by
// its own name, as the library looks members up.
const FieldDescriptor* named_field(const Descriptor& type, const std::string& key) {
  // All JSON names are tried before any declared name, so a key that is one field's JSON name and
  // another's own name goes to the first. For a field foo_bar with the default JSON name, "fooBar"
  // is found here and "foo_bar" by the lookup below.
  for (int i = 0; i < type.field_count(); ++i) {
    if (type.field(i)->json_name() == key) return type.field(i);
  }
  return type.FindFieldByName(key);
}

void read_message(const json& document, Message& message) {
  if (!document.is_object()) throw declined();
  const Descriptor& type = *message.GetDescriptor();
  const Reflection& reflection = *message.GetReflection();
  // Fields given once each, and one member of a oneof at most: the library's answer to more
  // depends on their order.
  std::vector<bool> given(static_cast<std::size_t>(type.field_count()) + type.oneof_decl_count());
  for (const auto& [key, value] : document.items()) {
    // The library refuses an empty member name, and reads "@" ones its own way.
    if (key.empty() || key[0] == '@') throw declined();
    const FieldDescriptor* field = named_field(type, key);
    // Members that name no field are skipped, not declined, so unknown data does not stop the
    // read.
    if (field == nullptr || field->is_extension()) continue;
    // Two different names can reach one field, such as "fooBar" and "foo_bar" in the same object.
    if (given[field->index()]) throw declined();
    given[field->index()] = true;
    if (const google::protobuf::OneofDescriptor* oneof = field->containing_oneof()) {
      // Oneof slots follow the field slots: with 5 fields and 2 oneofs, given has 7 entries and
      // the second oneof uses index 6. A proto3 optional field sits alone in a synthetic oneof,
      // which oneof_decl_count() includes.
      const std::size_t slot = static_cast<std::size_t>(type.field_count()) + oneof->index();
      if (given[slot]) throw declined();
      given[slot] = true;
    }
    if (value.is_null()) throw declined();
    if (field->is_map()) {
      read_map(value, message, reflection, *field);
    } else if (field->is_repeated()) {
      if (!value.is_array()) throw declined();
      for (const json& item : value) {
        // A repeated field has no nested lists and no null elements. An empty array passes and
        // adds nothing.
        if (item.is_null() || item.is_array()) throw declined();
        read_value(item, message, reflection, *field);
      }
    } else {
      read_value(value, message, reflection, *field);
    }
  }
}

// The walk of json_read_cost: adds to cost_ until it passes max_cost.
class cost_walk {
 public:
  // Nothing is declined in this walk: a value of the wrong kind is priced by its field or passed
  // over. Bytes fields and Any, which read_message() leaves to the library, are priced too.
  explicit cost_walk(std::size_t max_cost) : max_cost_(max_cost) {}

  std::size_t message(const json& document, const Descriptor& type) {
    // Charged even when the value is not an object, and before the limit is tested, so that each
    // level counts before the walk goes deeper.
    add(message_cost(type));
    if (!document.is_object() || cost_ > max_cost_) return cost_;
    if (type.well_known_type() == Descriptor::WELLKNOWNTYPE_ANY) {
      any(document);
      return cost_;
    }
    for (const auto& [key, value] : document.items()) {
      const FieldDescriptor* field = named_field(type, key);
      if (field == nullptr || value.is_null()) continue;
      if (field->is_map()) {
        if (!value.is_object()) continue;
        const Descriptor& entry = *field->message_type();
        for (const auto& [name, item] : value.items()) {
          // Held twice: in the map, and as an entry message for reflection.
          const std::size_t before = cost_;
          add(message_cost(entry) + list_slot + string_cost(name.size()));
          single(item, *entry.map_value(), false);
          // Adds the entry's whole price a second time: if the entry and its value came to 140,
          // the total grows by 280. For a map within a map's value the doubling compounds, its
          // entries counting four times.
          add(cost_ - before);
          if (cost_ > max_cost_) break;
        }
      } else if (field->is_repeated()) {
        if (!value.is_array()) continue;
        for (const json& item : value) {
          single(item, *field, true);
          if (cost_ > max_cost_) break;
        }
      } else {
        single(value, *field, false);
      }
      // The inner breaks leave only their own loop; this one ends the walk of the message, and
      // callers further up stop at their own checks.
      if (cost_ > max_cost_) break;
    }
    return cost_;
  }

 private:
  void add(std::size_t bytes) { cost_ += bytes; }

  void single(const json& value, const FieldDescriptor& field, bool listed) {
    switch (field.cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // An element of a repeated field also takes a pointer's place in the list, which a
        // singular submessage does not.
        add(listed ? list_slot : 0);
        message(value, *field.message_type());
        return;
      case FieldDescriptor::CPPTYPE_STRING:
        // Bytes are read from Base64, shorter than their text.
        add((listed ? list_slot : 0) + string_cost(value.is_string() ? value.get_ref<const std::string&>().size() : 0));
        return;
      default:
        // A singular number, bool or enum adds nothing, as its room is within the message object
        // already priced by message_cost().
        add(listed ? list_number_cost(field) : 0);
        return;
    }
  }

  // An Any's message, by its "@type": the library writes it straight into the Any's value, whose
  // bytes the message's objects price from above.
  void any(const json& document) {
    const auto named = document.find("@type");
    if (named == document.end() || !named->is_string()) return;
    const std::string& url = named->get_ref<const std::string&>();
    // The type name is what follows the last slash: "host/foo.Bar" gives "foo.Bar". Without a
    // slash rfind() returns npos, and npos + 1 is 0, so the whole text is taken. Types not found
    // in the generated pool add nothing beyond the Any itself.
    const Descriptor* packed =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(url.substr(url.rfind('/') + 1));
    // The packed message's members stand beside "@type" in the same object, so the same document
    // is walked again with the other type.
    if (packed != nullptr) message(document, *packed);
  }

  const std::size_t max_cost_;
  std::size_t cost_ = 0;
};

}  // namespace

// A result up to max_cost is the full estimate; a larger one is where the walk stopped and says
// only that the bound is passed.
std::size_t json_read_cost(const nlohmann::json& document, const Descriptor& type, std::size_t max_cost) {
  return cost_walk(max_cost).message(document, type);
}

bool read_json(const nlohmann::json& document, Message& message) {
  // Reading adds to lists and sets fields in place, so earlier content would otherwise mix with
  // the new.
  message.Clear();
  try {
    read_message(document, message);
    return true;
  } catch (const declined&) {
    // False means the document was left unread, not that it is invalid. Exceptions other than
    // declined pass through and leave the message partly filled.
    message.Clear();
    return false;
  }
}

}  // namespace vexo::api
