#include "json_text.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "any_value.h"
#include "json_string.h"
#include "ostrel/util/Base64.h"
#include "vexo/util/protobuf.h"

namespace vexo::api {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// A value the writer leaves to the protocol library's own.
struct unsupported {};

// An object or an array as nlohmann's dump(1, ' ') lays it out: each item on its own line one
// space deeper than the brackets, the closing bracket on a line of its own; "{}" or "[]" when
// nothing was added.
class container {
 public:
  container(std::string& out, int indent, char open, char close)
      : out_(out), indent_(indent), close_(close) {
    out_ += open;
  }

  // The indent of the values inside.
  int inner() const { return indent_ + 1; }

  // Starts the next array item.
  void item() {
    out_ += empty_ ? "\n" : ",\n";
    out_.append(static_cast<std::size_t>(inner()), ' ');
    empty_ = false;
  }

  // Starts the next object member: its name, then its value is up to the caller.
  void member(std::string_view name) {
    item();
    append_json_string(out_, name);
    out_ += ": ";
  }

  void close() {
    if (!empty_) {
      out_ += '\n';
      out_.append(static_cast<std::size_t>(indent_), ' ');
    }
    out_ += close_;
  }

 private:
  std::string& out_;
  const int indent_;
  const char close_;
  bool empty_ = true;
};

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof(text), value).ptr);
}

// 64-bit integers as decimal strings, which JavaScript clients read without losing digits.
template <typename Integer>
void append_quoted_integer(std::string& out, Integer value) {
  out += '"';
  append_integer(out, value);
  out += '"';
}

void append_floating(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "\"NaN\"";
  } else if (std::isinf(value)) {
    out += value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    // nlohmann's own shortest round-trip form (with ".0" on whole numbers), as its writer prints
    // a double.
    char text[64];
    out.append(text, nlohmann::detail::to_chars(text, text + sizeof(text), value));
  }
}

// A float as the shortest text that reads back as the same float, then as a double: 0.1f
// prints as 0.1, not as the double nearest to it.
void append_floating(std::string& out, float value) {
  if (!std::isfinite(value)) return append_floating(out, static_cast<double>(value));
  char text[32];
  const std::to_chars_result written = std::to_chars(text, text + sizeof(text) - 1, value);
  *written.ptr = '\0';
  append_floating(out, std::strtod(text, nullptr));
}

void append_base64(std::string& out, const std::string& bytes) {
  out += '"';
  if (!bytes.empty()) {
    // One line as long as the text; its line feed is not part of the value.
    const std::size_t line = 4 * ((bytes.size() + 2) / 3);
    const std::size_t start = out.size();
    out.resize(start + ostrel::util::Base64::GetEncodedLength(bytes.data(), bytes.size(), line, 0));
    out.resize(start + ostrel::util::Base64::Encode(bytes.data(), bytes.size(), line, 0, out.data() + start) - 1);
  }
  out += '"';
}

// The library's writer refuses a message nested deeper than this in the message it is given or
// in an Any's value (each counts its own): depth is the nesting of the message a field is in.
constexpr int max_depth = 64;

void append_message(std::string& out, const Message& message, int indent, int depth);

// One value of a field: its only one when index is negative, else the list item at index.
void append_value(std::string& out, const Message& message, const Reflection& reflection, const FieldDescriptor& field,
                  int index, int indent, int depth) {
  const bool repeated = index >= 0;
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return append_integer(out, repeated ? reflection.GetRepeatedInt32(message, &field, index)
                                          : reflection.GetInt32(message, &field));
    case FieldDescriptor::CPPTYPE_UINT32:
      return append_integer(out, repeated ? reflection.GetRepeatedUInt32(message, &field, index)
                                          : reflection.GetUInt32(message, &field));
    case FieldDescriptor::CPPTYPE_INT64:
      return append_quoted_integer(out, repeated ? reflection.GetRepeatedInt64(message, &field, index)
                                                 : reflection.GetInt64(message, &field));
    case FieldDescriptor::CPPTYPE_UINT64:
      return append_quoted_integer(out, repeated ? reflection.GetRepeatedUInt64(message, &field, index)
                                                 : reflection.GetUInt64(message, &field));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return append_floating(out, repeated ? reflection.GetRepeatedDouble(message, &field, index)
                                           : reflection.GetDouble(message, &field));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return append_floating(out, repeated ? reflection.GetRepeatedFloat(message, &field, index)
                                           : reflection.GetFloat(message, &field));
    case FieldDescriptor::CPPTYPE_BOOL:
      out += (repeated ? reflection.GetRepeatedBool(message, &field, index) : reflection.GetBool(message, &field))
                 ? "true"
                 : "false";
      return;
    case FieldDescriptor::CPPTYPE_ENUM: {
      const int number =
          repeated ? reflection.GetRepeatedEnumValue(message, &field, index) : reflection.GetEnumValue(message, &field);
      if (field.enum_type()->full_name() == "google.protobuf.NullValue") {
        out += "null";
        return;
      }
      const google::protobuf::EnumValueDescriptor* named = field.enum_type()->FindValueByNumber(number);
      if (named != nullptr) return append_json_string(out, named->name());
      return append_integer(out, number);
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& text = repeated ? reflection.GetRepeatedStringReference(message, &field, index, &scratch)
                                         : reflection.GetStringReference(message, &field, &scratch);
      if (field.type() == FieldDescriptor::TYPE_BYTES) return append_base64(out, text);
      return append_json_string(out, text);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      if (depth >= max_depth) throw unsupported();
      return append_message(out,
                            repeated ? reflection.GetRepeatedMessage(message, &field, index)
                                     : reflection.GetMessage(message, &field),
                            indent, depth + 1);
  }
  throw unsupported();
}

// A map entry's key as the member name it becomes: strings as they are, the other kinds of key
// (booleans and integers) in their decimal form.
std::string key_text(const Message& entry) {
  const FieldDescriptor& key = *entry.GetDescriptor()->map_key();
  const Reflection& reflection = *entry.GetReflection();
  std::string text;
  switch (key.cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      return reflection.GetString(entry, &key);
    case FieldDescriptor::CPPTYPE_BOOL:
      return reflection.GetBool(entry, &key) ? "true" : "false";
    case FieldDescriptor::CPPTYPE_INT32:
      append_integer(text, reflection.GetInt32(entry, &key));
      return text;
    case FieldDescriptor::CPPTYPE_UINT32:
      append_integer(text, reflection.GetUInt32(entry, &key));
      return text;
    case FieldDescriptor::CPPTYPE_INT64:
      append_integer(text, reflection.GetInt64(entry, &key));
      return text;
    case FieldDescriptor::CPPTYPE_UINT64:
      append_integer(text, reflection.GetUInt64(entry, &key));
      return text;
    default:
      throw unsupported();
  }
}

// A map as an object. A key that the entries hold more than once (possible while the map is
// still being built through reflection) keeps the place of its first entry and the value of its
// last, as assigning members one by one would.
void append_map(std::string& out, const Message& message, const Reflection& reflection, const FieldDescriptor& field,
                int indent, int depth) {
  const int size = reflection.FieldSize(message, &field);
  std::vector<std::string> keys;
  keys.reserve(static_cast<std::size_t>(size));
  std::unordered_map<std::string_view, int> last;
  for (int n = 0; n < size; ++n) {
    keys.push_back(key_text(reflection.GetRepeatedMessage(message, &field, n)));
    last[keys.back()] = n;
  }
  container map(out, indent, '{', '}');
  for (int n = 0; n < size; ++n) {
    const auto found = last.find(keys[static_cast<std::size_t>(n)]);
    if (found->second < 0) continue;  // written at its first entry
    const Message& entry = reflection.GetRepeatedMessage(message, &field, found->second);
    map.member(keys[static_cast<std::size_t>(n)]);
    // The entry does not count: its value is as deep as a field of message.
    append_value(out, entry, *entry.GetReflection(), *entry.GetDescriptor()->map_value(), -1, map.inner(), depth);
    found->second = -1;
  }
  map.close();
}

// The fields of a message that is not a well-known type, as members of object.
void append_fields(std::string& out, container& object, const Message& message, int depth) {
  const Descriptor& type = *message.GetDescriptor();
  const Reflection& reflection = *message.GetReflection();
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor& field = *type.field(i);
    if (field.has_optional_keyword()) throw unsupported();
    if (field.is_map()) {
      object.member(field.json_name());
      append_map(out, message, reflection, field, object.inner(), depth);
    } else if (field.is_repeated()) {
      object.member(field.json_name());
      container list(out, object.inner(), '[', ']');
      for (int n = 0; n < reflection.FieldSize(message, &field); ++n) {
        list.item();
        append_value(out, message, reflection, field, n, list.inner(), depth);
      }
      list.close();
    } else if ((field.cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE && field.real_containing_oneof() == nullptr) ||
               reflection.HasField(message, &field)) {
      // Primitive fields always; messages and oneof members when set.
      object.member(field.json_name());
      append_value(out, message, reflection, field, -1, object.inner(), depth);
    }
  }
}

// The library resolves a type URL only under its own prefix, refusing the message otherwise.
constexpr std::string_view type_url_prefix = "type.googleapis.com/";

void append_any(std::string& out, const Message& any, int indent) {
  const google::protobuf::Any* packed = google::protobuf::DynamicCastToGenerated<google::protobuf::Any>(&any);
  if (packed == nullptr) throw unsupported();
  const std::string& url = packed->type_url();
  if (url.compare(0, type_url_prefix.size(), type_url_prefix) != 0) throw unsupported();
  const Descriptor* type =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(url.substr(type_url_prefix.size()));
  if (type == nullptr || type->well_known_type() != Descriptor::WELLKNOWNTYPE_UNSPECIFIED) throw unsupported();
  const Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  if (prototype == nullptr) throw unsupported();
  const std::unique_ptr<Message> inner(prototype->New());
  if (!read_any_value(packed->value(), *inner)) throw unsupported();
  container object(out, indent, '{', '}');
  object.member("@type");
  append_json_string(out, url);
  // As the library: the fields when the value holds one, else (a payload with every field at
  // its default has no bytes) the type alone.
  if (holds_known_field(*type, packed->value())) append_fields(out, object, *inner, 0);
  object.close();
}

void append_message(std::string& out, const Message& message, int indent, int depth) {
  const Descriptor& type = *message.GetDescriptor();
  if (type.well_known_type() == Descriptor::WELLKNOWNTYPE_ANY) return append_any(out, message, indent);
  if (type.well_known_type() != Descriptor::WELLKNOWNTYPE_UNSPECIFIED) throw unsupported();
  container object(out, indent, '{', '}');
  append_fields(out, object, message, depth);
  object.close();
}

}  // namespace

std::string json_text(const Message& message) {
  std::string text;
  // Room for the usual reply at once: its strings and numbers with their names and indents.
  text.reserve(2 * message.ByteSizeLong() + 256);
  try {
    append_message(text, message, 0, 0);
    return text;
  } catch (const unsupported&) {
    // The library copies some ill-formed UTF-8 into its text (and drops the rest): the text must
    // stay JSON.
    std::string library = util::protobuf::to_string(message, true, true);
    if (!is_valid_utf8(library)) library = valid_utf8(library);
    return library;
  }
}

}  // namespace vexo::api
