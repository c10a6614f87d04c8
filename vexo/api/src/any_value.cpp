/*
 * Turns the bytes of an Any or a payload into a message in three steps: find the type, price the
 * bytes against it, and parse only what the price allows. unpack_any and take_any share
 * unpack_value for this, while read_any_value and read_payload fill a message the caller already
 * has. any_values_readable walks a whole message tree and calls take_any for each Any with a
 * value. The depth passed along is the level of the message being read, and max_nesting less depth
 * is what may still nest below it.
 */
#include "any_value.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wire_format.h>

#include <cstdint>
#include <string_view>

#include "wire_price.h"
#include "wire_utf8_repair.h"

namespace vexo::api {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The library resolves a type URL only under its own prefix.
constexpr std::string_view type_url_prefix = "type.googleapis.com/";

// Reads a value priced as within the bounds, its strings mended when they need it.
bool read_priced(const std::string& value, const wire_price& price, google::protobuf::Message& message) {
  // unpack_value has checked this already, but read_any_value passes its price on unchecked.
  if (!price.affordable()) return false;
  if (price.valid_utf8) return message.ParseFromString(value);
  std::string valid;
  return repair_wire_utf8(*message.GetDescriptor(), value, valid) && message.ParseFromString(valid);
}

// Every refusal returns a null message, which callers must test before use. For
// "type.googleapis.com/google.protobuf.StringValue" the name looked up is
// "google.protobuf.StringValue"; a URL shorter than the prefix fails the comparison, so substr
// stays in range.
unpacked_any unpack_value(const std::string& type_url, const std::string& value, int depth) {
  if (type_url.compare(0, type_url_prefix.size(), type_url_prefix) != 0) return {};
  const Descriptor* type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
      type_url.substr(type_url_prefix.size()));
  if (type == nullptr) return {};
  // The wrappers are the well-known types numbered before Any.
  if (type->well_known_type() >= Descriptor::WELLKNOWNTYPE_ANY) return {};
  const google::protobuf::Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  if (prototype == nullptr) return {};
  // Priced before anything is made.
  const wire_price price = price_wire(*type, value, max_nesting - depth);
  if (!price.affordable()) return {};
  unpacked_any unpacked{std::unique_ptr<google::protobuf::Message>(prototype->New())};
  if (!read_priced(value, price, *unpacked.message)) return {};
  unpacked.holds_field = holds_known_field(*type, value);
  return unpacked;
}

}  // namespace

bool read_any_value(const std::string& value, google::protobuf::Message& message, int depth) {
  return read_priced(value, price_wire(*message.GetDescriptor(), value, max_nesting - depth), message);
}

bool read_payload(const std::string& value, google::protobuf::Message& message) {
  // The payload sits at level 1, which leaves 63 of the 64 levels. Unlike read_any_value, this
  // refuses ill-formed strings instead of mending them.
  const wire_price price = price_wire(*message.GetDescriptor(), value, max_nesting - 1);
  return price.affordable() && price.valid_utf8 && message.ParseFromString(value);
}

bool holds_known_field(const Descriptor& type, const std::string& value) {
  using google::protobuf::internal::WireFormat;
  using google::protobuf::internal::WireFormatLite;
  google::protobuf::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(value.data()),
                                               static_cast<int>(value.size()));
  // ReadTag gives 0 at the end of the input and also for a malformed tag, so an empty value holds
  // no field.
  for (std::uint32_t tag = input.ReadTag(); tag != 0; tag = input.ReadTag()) {
    const FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(WireFormatLite::GetTagFieldNumber(tag)));
    if (field != nullptr) {
      const WireFormatLite::WireType wire = WireFormatLite::GetTagWireType(tag);
      // A packable repeated field may arrive in either form: for a repeated int32 numbered 1, tag
      // 8 (one varint) and tag 10 (a packed run) both count. For a singular int32, tag 10 does not
      // match and is skipped.
      if (wire == WireFormat::WireTypeForFieldType(field->type()) ||
          (field->is_packable() && wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
        return true;
      }
    }
    if (!WireFormatLite::SkipField(&input, tag)) return false;
  }
  return false;
}

unpacked_any unpack_any(const google::protobuf::Any& any, int depth) {
  return unpack_value(any.type_url(), any.value(), depth);
}

unpacked_any take_any(google::protobuf::Any& any, int depth) {
  std::string value;
  // Swapping moves the bytes without a copy, and the local string frees them on return, before
  // any_values_readable goes down into the result.
  value.swap(*any.mutable_value());
  return unpack_value(any.type_url(), value, depth);
}

bool any_values_readable(google::protobuf::Message& message, int depth) {
  const Descriptor& type = *message.GetDescriptor();
  if (type.well_known_type() == Descriptor::WELLKNOWNTYPE_ANY) {
    auto* any = google::protobuf::DynamicCastToGenerated<google::protobuf::Any>(&message);
    if (any == nullptr) return false;
    // No value: the writer prints the type alone, whatever it names.
    if (any->value().empty()) return true;
    const unpacked_any packed = take_any(*any, depth);
    // The packed message takes the Any's own level, so depth is not raised. The recursion still
    // ends, because each packed value is shorter than the one that held it.
    return packed.message != nullptr && any_values_readable(*packed.message, depth);
  }
  const google::protobuf::Reflection& reflection = *message.GetReflection();
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor& field = *type.field(i);
    if (field.cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    // A map's entries do not count: their values are as deep as a field of message.
    const FieldDescriptor* map_value = field.is_map() ? field.message_type()->map_value() : nullptr;
    // Scalar map values can hold neither an Any nor a further level.
    if (map_value != nullptr && map_value->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    const int count = field.is_repeated() ? reflection.FieldSize(message, &field) : reflection.HasField(message, &field);
    // A message at level 64 may exist but may not hold another: at depth 63 children are still
    // allowed, at 64 a single one refuses the whole.
    if (count != 0 && depth >= max_nesting) return false;
    for (int n = 0; n < count; ++n) {
      google::protobuf::Message* nested = field.is_repeated() ? reflection.MutableRepeatedMessage(&message, &field, n)
                                                              : reflection.MutableMessage(&message, &field);
      // Steps from the map entry to its value, so the depth + 1 below belongs to the value.
      if (map_value != nullptr) nested = nested->GetReflection()->MutableMessage(nested, map_value);
      if (!any_values_readable(*nested, depth + 1)) return false;
    }
  }
  return true;
}

}  // namespace vexo::api
