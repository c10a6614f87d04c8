#include "wire_utf8_repair.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstdint>
#include <vector>

#include "json_string.h"
#include "wire_price.h"

namespace vexo::api {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;
using google::protobuf::internal::WireFormat;
using google::protobuf::internal::WireFormatLite;

void append_varint(std::string& out, std::uint32_t value) {
  std::uint8_t bytes[5];
  const std::uint8_t* end = CodedOutputStream::WriteVarint32ToArray(value, bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(end - bytes));
}

// One walk of the bytes: measuring (no output), it records the size each nested message and each
// string to mend takes once repaired, in the order met; writing, it takes those sizes in the same
// order.
class repair_walk {
 public:
  repair_walk(std::string_view wire, std::vector<std::uint32_t>& sizes, std::string* out)
      : wire_(wire),
        input_(reinterpret_cast<const std::uint8_t*>(wire.data()), static_cast<int>(wire.size())),
        sizes_(sizes),
        out_(out) {}

  // The size of the whole repaired form, or false.
  bool run(const Descriptor& type, std::size_t& size) {
    input_.PushLimit(static_cast<int>(wire_.size()));
    return fields(type, 0, 0, size);
  }

 private:
  // Bytes of the input from begin to where it stands, as they are.
  void copy(int begin, std::size_t& size) {
    const auto length = static_cast<std::size_t>(input_.CurrentPosition() - begin);
    if (out_ != nullptr) out_->append(wire_.data() + begin, length);
    size += length;
  }

  // The fields of a message of type up to the input's limit, or to end_group (a group's end tag,
  // copied), adding the size of their repaired form to size.
  bool fields(const Descriptor& type, int nesting, std::uint32_t end_group, std::size_t& size) {
    while (true) {
      const int begin = input_.CurrentPosition();
      const std::uint32_t tag = input_.ReadTag();
      // No tag: the end of the message, or bytes that are none.
      if (tag == 0) return end_group == 0 && input_.ConsumedEntireMessage();
      if (tag == end_group) {
        copy(begin, size);
        return true;
      }
      const FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(WireFormatLite::GetTagFieldNumber(tag)));
      const WireFormatLite::WireType wire = WireFormatLite::GetTagWireType(tag);
      const bool known = field != nullptr && wire == WireFormat::WireTypeForFieldType(field->type());
      bool read = false;
      if (known && field->type() == FieldDescriptor::TYPE_STRING) {
        copy(begin, size);
        read = string(size);
      } else if (known && field->type() == FieldDescriptor::TYPE_MESSAGE) {
        copy(begin, size);
        read = nesting < library_nesting && message(*field->message_type(), nesting + 1, size);
      } else if (known && field->type() == FieldDescriptor::TYPE_GROUP) {
        copy(begin, size);
        read = nesting < library_nesting &&
               fields(*field->message_type(), nesting + 1,
                      WireFormatLite::MakeTag(field->number(), WireFormatLite::WIRETYPE_END_GROUP), size);
      } else {
        read = WireFormatLite::SkipField(&input_, tag);
        if (read) copy(begin, size);
      }
      if (!read) return false;
    }
  }

  bool length(std::uint32_t& value) {
    return input_.ReadVarint32(&value) && static_cast<int>(value) >= 0 &&
           static_cast<int>(value) <= input_.BytesUntilLimit();
  }

  bool string(std::size_t& size) {
    std::uint32_t raw = 0;
    if (!length(raw)) return false;
    const std::string_view text = wire_.substr(static_cast<std::size_t>(input_.CurrentPosition()), raw);
    input_.Skip(static_cast<int>(raw));
    // Mended straight into the output; its length first, from the measuring walk.
    const bool valid = is_valid_utf8(text);
    std::uint32_t repaired = raw;
    if (!valid) repaired = static_cast<std::uint32_t>(out_ == nullptr ? append_valid_utf8(nullptr, text) : sizes_.at(next_++));
    if (!valid && out_ == nullptr) sizes_.push_back(repaired);
    if (out_ != nullptr) {
      append_varint(*out_, repaired);
      if (valid) {
        out_->append(text);
      } else {
        append_valid_utf8(out_, text);
      }
    }
    size += CodedOutputStream::VarintSize32(repaired) + repaired;
    return true;
  }

  bool message(const Descriptor& type, int nesting, std::size_t& size) {
    std::uint32_t raw = 0;
    if (!length(raw)) return false;
    const CodedInputStream::Limit limit = input_.PushLimit(static_cast<int>(raw));
    std::size_t inner = 0;
    if (out_ == nullptr) {
      const std::size_t slot = sizes_.size();
      sizes_.push_back(0);
      if (!fields(type, nesting, 0, inner)) return false;
      sizes_[slot] = static_cast<std::uint32_t>(inner);
    } else {
      const std::uint32_t measured = sizes_.at(next_++);
      append_varint(*out_, measured);
      if (!fields(type, nesting, 0, inner)) return false;
    }
    input_.PopLimit(limit);
    size += CodedOutputStream::VarintSize32(static_cast<std::uint32_t>(inner)) + inner;
    return true;
  }

  const std::string_view wire_;
  CodedInputStream input_;
  std::vector<std::uint32_t>& sizes_;
  std::size_t next_ = 0;
  std::string* const out_;
};

}  // namespace

bool repair_wire_utf8(const Descriptor& type, std::string_view wire, std::string& repaired) {
  if (wire.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  std::vector<std::uint32_t> sizes;
  std::size_t size = 0;
  if (!repair_walk(wire, sizes, nullptr).run(type, size)) return false;
  repaired.clear();
  repaired.reserve(size);
  std::size_t written = 0;
  return repair_walk(wire, sizes, &repaired).run(type, written) && written == size;
}

}  // namespace vexo::api
