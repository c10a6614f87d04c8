#include "vexo/installer/installation_file.h"

#include <stdexcept>

#include <google/protobuf/descriptor.h>
#include <nlohmann/json.hpp>

#include "vexo/util/protobuf.h"

namespace vexo::installer {

namespace {

bool is_utf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if ((byte & 0xE0) == 0xC0) {
      length = 2;
      code = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
      code = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4;
      code = byte & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
    static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// Every string of the message and its sub-messages must be UTF-8: the JSON printer would
// otherwise write an empty text in its place, and the item would be lost from the record.
void check_utf8(const google::protobuf::Message& message) {
  const auto* reflection = message.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const auto* field : fields) {
    if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
      const int count = field->is_repeated() ? reflection->FieldSize(message, field) : 1;
      for (int i = 0; i < count; ++i) {
        const std::string text = field->is_repeated() ? reflection->GetRepeatedString(message, field, i)
                                                      : reflection->GetString(message, field);
        if (!is_utf8(text)) throw std::runtime_error("installation record: " + field->full_name() + " is not valid UTF-8");
      }
    } else if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          check_utf8(reflection->GetRepeatedMessage(message, field, i));
        }
      } else {
        check_utf8(reflection->GetMessage(message, field));
      }
    }
  }
}

}  // namespace

std::string installation_to_text(const protocol::installer::Installation& record) {
  check_utf8(record);
  const std::string compact = util::protobuf::to_string(record, true, false);
  if (compact.empty()) throw std::runtime_error("installation record: the JSON printer failed");
  // nlohmann keeps object members in byte order of their names.
  return nlohmann::json::parse(compact).dump(2, ' ', false);
}

bool installation_from_text(const std::string& text, protocol::installer::Installation& record, std::string& error) {
  record.Clear();
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    error = e.what();
    return false;
  }
  if (!util::protobuf::proto_from_json_string(document.dump(), &record, true, false)) {
    record.Clear();
    error = "the JSON text does not fit the installation record";
    return false;
  }
  return true;
}

}  // namespace vexo::installer
