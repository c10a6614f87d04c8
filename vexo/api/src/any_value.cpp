#include "any_value.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format.h>

#include <cstdint>

#include "json_string.h"

namespace vexo::api {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The protocol library's bound on nested messages.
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

}  // namespace vexo::api
