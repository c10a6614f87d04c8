#include "any_value.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "json_string.h"

namespace vexo::api {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The protocol library's bound on nested messages in one binary form.
constexpr int max_depth = 100;

// The binary form with the strings of type's fields, and of the messages in them, made valid
// UTF-8; false when it does not read as fields.
bool with_valid_strings(const Descriptor& type, const std::string& wire, std::string& valid, int depth) {
  google::protobuf::UnknownFieldSet fields;
  if (depth > max_depth || !fields.ParseFromString(wire)) return false;
  for (int i = 0; i < fields.field_count(); ++i) {
    google::protobuf::UnknownField& field = *fields.mutable_field(i);
    const FieldDescriptor* known = type.FindFieldByNumber(field.number());
    if (known == nullptr || field.type() != google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) continue;
    std::string& bytes = *field.mutable_length_delimited();
    if (known->type() == FieldDescriptor::TYPE_STRING) {
      if (!is_valid_utf8(bytes)) bytes = valid_utf8(bytes);
    } else if (known->type() == FieldDescriptor::TYPE_MESSAGE) {
      std::string nested;
      if (!with_valid_strings(*known->message_type(), bytes, nested, depth + 1)) return false;
      bytes = std::move(nested);
    }
  }
  return fields.SerializeToString(&valid);
}

// The library resolves a type URL only under its own prefix.
constexpr std::string_view type_url_prefix = "type.googleapis.com/";

unpacked_any unpack_value(const std::string& type_url, const std::string& value) {
  if (type_url.compare(0, type_url_prefix.size(), type_url_prefix) != 0) return {};
  const Descriptor* type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
      type_url.substr(type_url_prefix.size()));
  if (type == nullptr) return {};
  // The wrappers are the well-known types numbered before Any.
  if (type->well_known_type() >= Descriptor::WELLKNOWNTYPE_ANY) return {};
  const google::protobuf::Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  if (prototype == nullptr) return {};
  unpacked_any unpacked{std::unique_ptr<google::protobuf::Message>(prototype->New())};
  if (!read_any_value(value, *unpacked.message)) return {};
  unpacked.holds_field = holds_known_field(*type, value);
  return unpacked;
}

}  // namespace

bool read_any_value(const std::string& value, google::protobuf::Message& message) {
  if (message.ParseFromString(value)) return true;
  std::string valid;
  return with_valid_strings(*message.GetDescriptor(), value, valid, 1) && message.ParseFromString(valid);
}

bool holds_known_field(const Descriptor& type, const std::string& value) {
  using google::protobuf::internal::WireFormat;
  using google::protobuf::internal::WireFormatLite;
  google::protobuf::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(value.data()),
                                               static_cast<int>(value.size()));
  for (std::uint32_t tag = input.ReadTag(); tag != 0; tag = input.ReadTag()) {
    const FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(WireFormatLite::GetTagFieldNumber(tag)));
    if (field != nullptr) {
      const WireFormatLite::WireType wire = WireFormatLite::GetTagWireType(tag);
      if (wire == WireFormat::WireTypeForFieldType(field->type()) ||
          (field->is_packable() && wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
        return true;
      }
    }
    if (!WireFormatLite::SkipField(&input, tag)) return false;
  }
  return false;
}

unpacked_any unpack_any(const google::protobuf::Any& any) { return unpack_value(any.type_url(), any.value()); }

unpacked_any take_any(google::protobuf::Any& any) {
  std::string value;
  value.swap(*any.mutable_value());
  return unpack_value(any.type_url(), value);
}

bool any_values_readable(google::protobuf::Message& message, int depth) {
  const Descriptor& type = *message.GetDescriptor();
  if (type.well_known_type() == Descriptor::WELLKNOWNTYPE_ANY) {
    auto* any = google::protobuf::DynamicCastToGenerated<google::protobuf::Any>(&message);
    if (any == nullptr) return false;
    // No value: the writer prints the type alone, whatever it names.
    if (any->value().empty()) return true;
    const unpacked_any packed = take_any(*any);
    return packed.message != nullptr && any_values_readable(*packed.message, depth);
  }
  const google::protobuf::Reflection& reflection = *message.GetReflection();
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor& field = *type.field(i);
    if (field.cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    // A map's entries do not count: their values are as deep as a field of message.
    const FieldDescriptor* map_value = field.is_map() ? field.message_type()->map_value() : nullptr;
    if (map_value != nullptr && map_value->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    const int count = field.is_repeated() ? reflection.FieldSize(message, &field) : reflection.HasField(message, &field);
    if (count != 0 && depth >= max_nesting) return false;
    for (int n = 0; n < count; ++n) {
      google::protobuf::Message* nested = field.is_repeated() ? reflection.MutableRepeatedMessage(&message, &field, n)
                                                              : reflection.MutableMessage(&message, &field);
      if (map_value != nullptr) nested = nested->GetReflection()->MutableMessage(nested, map_value);
      if (!any_values_readable(*nested, depth + 1)) return false;
    }
  }
  return true;
}

}  // namespace vexo::api
