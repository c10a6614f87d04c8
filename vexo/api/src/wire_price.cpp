#include "wire_price.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstdint>

#include "json_string.h"
#include "payload_cost.h"

namespace vexo::api {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::io::CodedInputStream;
using google::protobuf::internal::WireFormat;
using google::protobuf::internal::WireFormatLite;

// What the library keeps of a message's unknown fields: the set, once, and each field's entry's
// room in the set's list.
constexpr std::size_t unknown_set_cost = allocated(48);
constexpr std::size_t unknown_field_cost = list_room(16);

// How many numbers a packed list of the field holds in bytes: each varint ends in a byte below
// 0x80.
std::size_t packed_count(const FieldDescriptor& field, std::string_view bytes) {
  switch (WireFormat::WireTypeForFieldType(field.type())) {
    case WireFormatLite::WIRETYPE_FIXED32:
      return bytes.size() / 4;
    case WireFormatLite::WIRETYPE_FIXED64:
      return bytes.size() / 8;
    default: {
      std::size_t count = 0;
      for (const char byte : bytes) count += static_cast<unsigned char>(byte) < 0x80;
      return count;
    }
  }
}

std::uint32_t end_tag(int number) { return WireFormatLite::MakeTag(number, WireFormatLite::WIRETYPE_END_GROUP); }

// One pass over the bytes; each call to fields prices one message (or group) and returns false
// where the pass stops.
class pricer {
 public:
  pricer(std::string_view wire, int levels)
      : wire_(wire),
        input_(reinterpret_cast<const std::uint8_t*>(wire.data()), static_cast<int>(wire.size())),
        budget_(payload_budget(wire.size())),
        levels_(levels) {}

  wire_price price(const Descriptor& type) {
    // The library reads no more than this in one message.
    if (wire_.size() > static_cast<std::size_t>(INT32_MAX)) price_.within_budget = false;
    if (price_.within_budget && add(message_cost(type))) {
      input_.PushLimit(static_cast<int>(wire_.size()));
      fields(&type, 0, 0, 0);
    }
    return price_;
  }

 private:
  // Counts bytes against the budget; false once past it.
  bool add(std::size_t bytes) {
    price_.cost += bytes;
    if (price_.cost > budget_) price_.within_budget = false;
    return price_.within_budget;
  }

  // Nested past the levels: the pass stops.
  bool too_deep() {
    price_.within_levels = false;
    return false;
  }

  // The fields of a message of type (null: an unknown group), level levels of messages and
  // nesting levels of messages or groups below the top, up to the end of the input's limit or
  // to end_group (a group's end tag; 0 for a message).
  bool fields(const Descriptor* type, int level, int nesting, std::uint32_t end_group) {
    bool unknowns = false;
    while (true) {
      const std::uint32_t tag = input_.ReadTag();
      if (tag == 0) return end_group == 0;
      if (WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_END_GROUP) return tag == end_group;
      const FieldDescriptor* field =
          type != nullptr ? type->FindFieldByNumber(static_cast<int>(WireFormatLite::GetTagFieldNumber(tag))) : nullptr;
      const WireFormatLite::WireType wire = WireFormatLite::GetTagWireType(tag);
      bool more = false;
      if (field != nullptr && wire == WireFormat::WireTypeForFieldType(field->type())) {
        more = known(*field, tag, level, nesting);
      } else if (field != nullptr && field->is_packable() && wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
        std::string_view bytes;
        more = delimited(bytes) && add(packed_count(*field, bytes) * list_number_cost(*field));
      } else {
        // Another field's wire type, or no field of the type: kept as an unknown field.
        more = add((unknowns ? 0 : unknown_set_cost) + unknown_field_cost) && unknown(tag, nesting);
        unknowns = true;
      }
      if (!more) return false;
    }
  }

  // A length and the bytes it covers, which the input then passes.
  bool delimited(std::string_view& bytes) {
    std::uint32_t length = 0;
    if (!input_.ReadVarint32(&length) || static_cast<int>(length) < 0 ||
        static_cast<int>(length) > input_.BytesUntilLimit()) {
      return false;
    }
    bytes = wire_.substr(static_cast<std::size_t>(input_.CurrentPosition()), length);
    return input_.Skip(static_cast<int>(length));
  }

  bool known(const FieldDescriptor& field, std::uint32_t tag, int level, int nesting) {
    const std::size_t slot = field.is_repeated() ? list_slot : 0;
    switch (field.type()) {
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES: {
        std::string_view bytes;
        if (!delimited(bytes)) return false;
        if (field.type() == FieldDescriptor::TYPE_STRING && price_.valid_utf8 && !is_valid_utf8(bytes)) {
          price_.valid_utf8 = false;
        }
        return add(string_cost(bytes.size()) + slot);
      }
      case FieldDescriptor::TYPE_MESSAGE:
      case FieldDescriptor::TYPE_GROUP: {
        // A map's entry does not count as a level: its value is as deep as a field of the map's
        // message. The entry is held twice: in the map, and as a message for reflection.
        const bool entry = field.is_map();
        const int inner_level = entry ? level : level + 1;
        if (inner_level > levels_ || nesting + 1 > library_nesting) return too_deep();
        const std::size_t before = price_.cost;
        if (!add(message_cost(*field.message_type()) + slot)) return false;
        if (field.type() == FieldDescriptor::TYPE_GROUP) {
          if (!fields(field.message_type(), inner_level, nesting + 1, end_tag(field.number()))) return false;
        } else {
          std::uint32_t length = 0;
          if (!input_.ReadVarint32(&length) || static_cast<int>(length) < 0 ||
              static_cast<int>(length) > input_.BytesUntilLimit()) {
            return false;
          }
          const CodedInputStream::Limit limit = input_.PushLimit(static_cast<int>(length));
          // A message ends at its length, not before.
          if (!fields(field.message_type(), inner_level, nesting + 1, 0) || input_.BytesUntilLimit() != 0) return false;
          input_.PopLimit(limit);
        }
        return !entry || add(price_.cost - before);
      }
      default:
        // A number: inside its message, or a value of its list.
        return WireFormatLite::SkipField(&input_, tag) && add(field.is_repeated() ? list_number_cost(field) : 0);
    }
  }

  bool unknown(std::uint32_t tag, int nesting) {
    switch (WireFormatLite::GetTagWireType(tag)) {
      case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
        std::string_view bytes;
        return delimited(bytes) && add(string_cost(bytes.size()));
      }
      case WireFormatLite::WIRETYPE_START_GROUP:
        if (nesting + 1 > library_nesting) return too_deep();
        return add(unknown_set_cost) &&
               fields(nullptr, 0, nesting + 1, end_tag(WireFormatLite::GetTagFieldNumber(tag)));
      default:
        return WireFormatLite::SkipField(&input_, tag);
    }
  }

  const std::string_view wire_;
  CodedInputStream input_;
  const std::size_t budget_;
  const int levels_;
  wire_price price_;
};

}  // namespace

wire_price price_wire(const Descriptor& type, std::string_view wire, int levels) {
  return pricer(wire, levels).price(type);
}

}  // namespace vexo::api
