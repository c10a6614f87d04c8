#include "json_text.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "any_value.h"
#include "json_string.h"
#include "memory_trim.h"
#include "ostrel/util/Base64.h"

namespace vexo::api {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The message cannot be written.
struct refused {};
// The text has grown past the most it may take.
struct full {};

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

void append_base64(std::string& out, std::string_view bytes) {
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
      throw refused();
  }
}

// A message field's message: the caller's, read as it is, or one of the writer's own (unpacked
// from an Any), whose Any values the writer takes as it reads them.
const Message& nested(const Message& message, const Reflection& reflection, const FieldDescriptor& field, int index) {
  return index >= 0 ? reflection.GetRepeatedMessage(message, &field, index) : reflection.GetMessage(message, &field);
}

Message& nested(Message& message, const Reflection& reflection, const FieldDescriptor& field, int index) {
  return index >= 0 ? *reflection.MutableRepeatedMessage(&message, &field, index)
                    : *reflection.MutableMessage(&message, &field);
}

unpacked_any unpack(const google::protobuf::Any& any, int depth) { return unpack_any(any, depth); }

unpacked_any unpack(google::protobuf::Any& any, int depth) { return take_any(any, depth); }

// One message's text into out, through reflection. M is const Message for the caller's message
// and Message for the messages the writer unpacked from Any values. Depth is the nesting of the
// message a field is in, counted across Any values (an Any's message is at the Any's level).
class json_writer {
 public:
  // Cutting, a string or bytes value too long for what is left is written only in part. A field
  // that secret names (when given) is written as "<redacted>" unless empty.
  json_writer(std::string& out, std::size_t max_size, bool cutting, secret_field secret)
      : out_(out), max_size_(max_size), cutting_(cutting), secret_(secret) {}

  template <typename M>
  void write_message(M& message, int indent, int depth);

 private:
  class container;

  template <typename M>
  void write_value(M& message, const Reflection& reflection, const FieldDescriptor& field, int index, int indent,
                   int depth);
  template <typename M>
  void write_map(M& message, const Reflection& reflection, const FieldDescriptor& field, int indent, int depth);
  template <typename M>
  void write_fields(container& object, M& message, int depth);
  template <typename M>
  void write_any(M& any, int indent, int depth);
  // Of a string or bytes value of raw bytes, the part to write: its text is at least as long as
  // raw and its quotes, so past the room left the text is full (cutting, after the part that
  // fills the room; four bytes more keep a character cut there past the room).
  std::string_view fitting(std::string_view raw) const;

  std::string& out_;
  const std::size_t max_size_;
  const bool cutting_;
  const secret_field secret_;
};

// An object or an array as nlohmann's dump(1, ' ') lays it out: each item on its own line one
// space deeper than the brackets, the closing bracket on a line of its own; "{}" or "[]" when
// nothing was added. Each item starts only while the text is within its bound.
class json_writer::container {
 public:
  container(const json_writer& writer, int indent, char open, char close)
      : out_(writer.out_), max_size_(writer.max_size_), indent_(indent), close_(close) {
    out_ += open;
  }

  // The indent of the values inside.
  int inner() const { return indent_ + 1; }

  // Starts the next array item.
  void item() {
    if (out_.size() > max_size_) throw full();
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
  const std::size_t max_size_;
  const int indent_;
  const char close_;
  bool empty_ = true;
};

std::string_view json_writer::fitting(std::string_view raw) const {
  const std::size_t room = out_.size() < max_size_ ? max_size_ - out_.size() : 0;
  if (raw.size() + 2 <= room) return raw;
  if (!cutting_) throw full();
  return raw.substr(0, room + 4);
}

// One value of a field: its only one when index is negative, else the list item at index.
template <typename M>
void json_writer::write_value(M& message, const Reflection& reflection, const FieldDescriptor& field, int index,
                              int indent, int depth) {
  const bool repeated = index >= 0;
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return append_integer(out_, repeated ? reflection.GetRepeatedInt32(message, &field, index)
                                           : reflection.GetInt32(message, &field));
    case FieldDescriptor::CPPTYPE_UINT32:
      return append_integer(out_, repeated ? reflection.GetRepeatedUInt32(message, &field, index)
                                           : reflection.GetUInt32(message, &field));
    case FieldDescriptor::CPPTYPE_INT64:
      return append_quoted_integer(out_, repeated ? reflection.GetRepeatedInt64(message, &field, index)
                                                  : reflection.GetInt64(message, &field));
    case FieldDescriptor::CPPTYPE_UINT64:
      return append_quoted_integer(out_, repeated ? reflection.GetRepeatedUInt64(message, &field, index)
                                                  : reflection.GetUInt64(message, &field));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return append_floating(out_, repeated ? reflection.GetRepeatedDouble(message, &field, index)
                                            : reflection.GetDouble(message, &field));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return append_floating(out_, repeated ? reflection.GetRepeatedFloat(message, &field, index)
                                            : reflection.GetFloat(message, &field));
    case FieldDescriptor::CPPTYPE_BOOL:
      out_ += (repeated ? reflection.GetRepeatedBool(message, &field, index) : reflection.GetBool(message, &field))
                  ? "true"
                  : "false";
      return;
    case FieldDescriptor::CPPTYPE_ENUM: {
      const int number =
          repeated ? reflection.GetRepeatedEnumValue(message, &field, index) : reflection.GetEnumValue(message, &field);
      if (field.enum_type()->full_name() == "google.protobuf.NullValue") {
        out_ += "null";
        return;
      }
      const google::protobuf::EnumValueDescriptor* named = field.enum_type()->FindValueByNumber(number);
      if (named != nullptr) return append_json_string(out_, named->name());
      return append_integer(out_, number);
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& value = repeated ? reflection.GetRepeatedStringReference(message, &field, index, &scratch)
                                          : reflection.GetStringReference(message, &field, &scratch);
      static const std::string redacted = "<redacted>";
      const std::string& text = secret_ != nullptr && !value.empty() && secret_(field) ? redacted : value;
      if (field.type() == FieldDescriptor::TYPE_BYTES) return append_base64(out_, fitting(text));
      return append_json_string(out_, fitting(text));
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      if (depth >= max_nesting) throw refused();
      return write_message(nested(message, reflection, field, index), indent, depth + 1);
  }
  throw refused();
}

// A map as an object, its members in the order of their names: the map keeps its entries in an
// order of its own that changes from one message to another, and one message must always give
// one text. A key that the entries hold more than once (possible while the map is still being
// built through reflection) is written once, with the value of its last entry, as assigning
// members one by one would.
template <typename M>
void json_writer::write_map(M& message, const Reflection& reflection, const FieldDescriptor& field, int indent,
                            int depth) {
  const int size = reflection.FieldSize(message, &field);
  std::vector<std::pair<std::string, int>> keys;
  keys.reserve(static_cast<std::size_t>(size));
  for (int n = 0; n < size; ++n) keys.emplace_back(key_text(reflection.GetRepeatedMessage(message, &field, n)), n);
  // By name, and entries of one name in their order.
  std::sort(keys.begin(), keys.end());
  container map(*this, indent, '{', '}');
  for (std::size_t n = 0; n < keys.size(); ++n) {
    // The last of the entries that share the name.
    if (n + 1 < keys.size() && keys[n + 1].first == keys[n].first) continue;
    M& entry = nested(message, reflection, field, keys[n].second);
    map.member(keys[n].first);
    // The entry does not count: its value is as deep as a field of message.
    write_value(entry, *entry.GetReflection(), *entry.GetDescriptor()->map_value(), -1, map.inner(), depth);
  }
  map.close();
}

// The fields of a message that is not a well-known type, as members of object.
template <typename M>
void json_writer::write_fields(container& object, M& message, int depth) {
  const Descriptor& type = *message.GetDescriptor();
  const Reflection& reflection = *message.GetReflection();
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor& field = *type.field(i);
    if (field.has_optional_keyword()) throw refused();
    if (field.is_map()) {
      object.member(field.json_name());
      write_map(message, reflection, field, object.inner(), depth);
    } else if (field.is_repeated()) {
      object.member(field.json_name());
      container list(*this, object.inner(), '[', ']');
      for (int n = 0; n < reflection.FieldSize(message, &field); ++n) {
        list.item();
        write_value(message, reflection, field, n, list.inner(), depth);
      }
      list.close();
    } else if ((field.cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE && field.real_containing_oneof() == nullptr) ||
               reflection.HasField(message, &field)) {
      // Primitive fields always; messages and oneof members when set.
      object.member(field.json_name());
      write_value(message, reflection, field, -1, object.inner(), depth);
    }
  }
}

template <typename M>
void json_writer::write_any(M& any, int indent, int depth) {
  auto* packed = google::protobuf::DynamicCastToGenerated<google::protobuf::Any>(&any);
  if (packed == nullptr) throw refused();
  container object(*this, indent, '{', '}');
  // As the library: the type, then the fields when the value holds one, else (a payload with
  // every field at its default has no bytes) nothing more; no member at all without a type. The
  // value is read once the text has room for more.
  if (!packed->type_url().empty()) {
    object.member("@type");
    append_json_string(out_, packed->type_url());
  }
  if (packed->value().empty()) return object.close();
  const unpacked_any payload = unpack(*packed, depth);
  if (!payload.message) throw refused();
  if (payload.holds_field) write_fields(object, *payload.message, depth);
  object.close();
}

template <typename M>
void json_writer::write_message(M& message, int indent, int depth) {
  const Descriptor& type = *message.GetDescriptor();
  if (type.well_known_type() == Descriptor::WELLKNOWNTYPE_ANY) return write_any(message, indent, depth);
  // The others have forms of their own (a wrapper in an Any is written as a message).
  if (type.well_known_type() != Descriptor::WELLKNOWNTYPE_UNSPECIFIED) throw refused();
  container object(*this, indent, '{', '}');
  write_fields(object, message, depth);
  object.close();
}

// The text of message within max_size bytes; cutting, what was written when the message cannot
// be written whole or its text passes max_size, else empty then.
std::string text_within(const Message& message, std::size_t max_size, bool cutting, secret_field secret) {
  const std::size_t size = message.ByteSizeLong();
  const memory_trim trim(size);
  std::string text;
  // Room for the usual reply at once: its strings and numbers with their names and indents.
  text.reserve(std::min(2 * size + 256, max_size));
  try {
    json_writer(text, max_size, cutting, secret).write_message(message, 0, 0);
    if (text.size() <= max_size) return text;
  } catch (const refused&) {
  } catch (const full&) {
  }
  if (!cutting) return std::string();
  if (text.size() > max_size) {
    // Between characters: the text is valid UTF-8, so the cut moves back over continuation bytes.
    std::size_t cut = max_size;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

}  // namespace

std::string json_text(const Message& message, std::size_t max_size) {
  return text_within(message, max_size, false, nullptr);
}

std::string json_text_excerpt(const Message& message, std::size_t max_size, secret_field secret) {
  return text_within(message, max_size, true, secret);
}

}  // namespace vexo::api
