#include "json_text.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "ostrel/util/Base64.h"
#include "vexo/util/protobuf.h"

namespace vexo::api {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using json = nlohmann::ordered_json;

// A value the writer leaves to the protocol library's own.
struct unsupported {};

json floating(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return value;
}

// A float as the shortest text that reads back as the same float, then as a double: 0.1f
// prints as 0.1, not as the double nearest to it.
json floating(float value) {
  if (!std::isfinite(value)) return floating(static_cast<double>(value));
  char text[32];
  const std::to_chars_result written = std::to_chars(text, text + sizeof(text) - 1, value);
  *written.ptr = '\0';
  return std::strtod(text, nullptr);
}

json base64(const std::string& bytes) {
  if (bytes.empty()) return "";
  // One line as long as the text; its line feed is not part of the value.
  const std::size_t line = 4 * ((bytes.size() + 2) / 3);
  std::string text(ostrel::util::Base64::GetEncodedLength(bytes.data(), bytes.size(), line, 0), '\0');
  text.resize(ostrel::util::Base64::Encode(bytes.data(), bytes.size(), line, 0, text.data()) - 1);
  return text;
}

json message_value(const Message& message);

json scalar(const Message& message, const Reflection& reflection, const FieldDescriptor& field, int index) {
  const bool repeated = index >= 0;
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return repeated ? reflection.GetRepeatedInt32(message, &field, index) : reflection.GetInt32(message, &field);
    case FieldDescriptor::CPPTYPE_UINT32:
      return repeated ? reflection.GetRepeatedUInt32(message, &field, index) : reflection.GetUInt32(message, &field);
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(repeated ? reflection.GetRepeatedInt64(message, &field, index)
                                     : reflection.GetInt64(message, &field));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(repeated ? reflection.GetRepeatedUInt64(message, &field, index)
                                     : reflection.GetUInt64(message, &field));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return floating(repeated ? reflection.GetRepeatedDouble(message, &field, index)
                               : reflection.GetDouble(message, &field));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return floating(repeated ? reflection.GetRepeatedFloat(message, &field, index)
                               : reflection.GetFloat(message, &field));
    case FieldDescriptor::CPPTYPE_BOOL:
      return repeated ? reflection.GetRepeatedBool(message, &field, index) : reflection.GetBool(message, &field);
    case FieldDescriptor::CPPTYPE_ENUM: {
      const int number =
          repeated ? reflection.GetRepeatedEnumValue(message, &field, index) : reflection.GetEnumValue(message, &field);
      if (field.enum_type()->full_name() == "google.protobuf.NullValue") return nullptr;
      const google::protobuf::EnumValueDescriptor* named = field.enum_type()->FindValueByNumber(number);
      if (named != nullptr) return named->name();
      return number;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& text = repeated ? reflection.GetRepeatedStringReference(message, &field, index, &scratch)
                                         : reflection.GetStringReference(message, &field, &scratch);
      return field.type() == FieldDescriptor::TYPE_BYTES ? base64(text) : json(text);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return message_value(repeated ? reflection.GetRepeatedMessage(message, &field, index)
                                    : reflection.GetMessage(message, &field));
  }
  throw unsupported();
}

// A map entry's key as the member name it becomes.
std::string key_text(const Message& entry) {
  const FieldDescriptor& key = *entry.GetDescriptor()->map_key();
  const Reflection& reflection = *entry.GetReflection();
  switch (key.cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      return reflection.GetString(entry, &key);
    case FieldDescriptor::CPPTYPE_BOOL:
      return reflection.GetBool(entry, &key) ? "true" : "false";
    default: {
      const json number = scalar(entry, reflection, key, -1);
      return number.is_string() ? number.get<std::string>() : number.dump();
    }
  }
}

// The fields of a message that is not a well-known type, added to value.
void add_fields(const Message& message, json& value);

json any_value(const Message& any) {
  const google::protobuf::Any* packed = google::protobuf::DynamicCastToGenerated<google::protobuf::Any>(&any);
  if (packed == nullptr) throw unsupported();
  const std::string& url = packed->type_url();
  const std::size_t slash = url.rfind('/');
  if (slash == std::string::npos) throw unsupported();
  const Descriptor* type =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(url.substr(slash + 1));
  if (type == nullptr || type->well_known_type() != Descriptor::WELLKNOWNTYPE_UNSPECIFIED) throw unsupported();
  const Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  if (prototype == nullptr) throw unsupported();
  const std::unique_ptr<Message> inner(prototype->New());
  if (!inner->ParseFromString(packed->value())) throw unsupported();
  json value = json::object();
  value["@type"] = url;
  add_fields(*inner, value);
  return value;
}

json message_value(const Message& message) {
  const Descriptor& type = *message.GetDescriptor();
  if (type.well_known_type() == Descriptor::WELLKNOWNTYPE_ANY) return any_value(message);
  if (type.well_known_type() != Descriptor::WELLKNOWNTYPE_UNSPECIFIED) throw unsupported();
  json value = json::object();
  add_fields(message, value);
  return value;
}

void add_fields(const Message& message, json& value) {
  const Descriptor& type = *message.GetDescriptor();
  const Reflection& reflection = *message.GetReflection();
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor& field = *type.field(i);
    if (field.has_optional_keyword()) throw unsupported();
    if (field.is_map()) {
      json map = json::object();
      for (int n = 0; n < reflection.FieldSize(message, &field); ++n) {
        const Message& entry = reflection.GetRepeatedMessage(message, &field, n);
        map[key_text(entry)] = scalar(entry, *entry.GetReflection(), *entry.GetDescriptor()->map_value(), -1);
      }
      value[field.json_name()] = std::move(map);
    } else if (field.is_repeated()) {
      json list = json::array();
      for (int n = 0; n < reflection.FieldSize(message, &field); ++n) list.push_back(scalar(message, reflection, field, n));
      value[field.json_name()] = std::move(list);
    } else if ((field.cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE && field.real_containing_oneof() == nullptr) ||
               reflection.HasField(message, &field)) {
      // Primitive fields always; messages and oneof members when set.
      value[field.json_name()] = scalar(message, reflection, field, -1);
    }
  }
}

}  // namespace

std::string json_text(const Message& message) {
  try {
    return message_value(message).dump(1, ' ', false, json::error_handler_t::replace);
  } catch (const unsupported&) {
    return util::protobuf::to_string(message, true, true);
  }
}

}  // namespace vexo::api
