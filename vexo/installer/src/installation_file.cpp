#include "vexo/installer/installation_file.h"

#include <stdexcept>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <nlohmann/json.hpp>

#include "vexo/util/protobuf.h"
#include "winsys/unicode.h"

namespace vexo::installer {

namespace {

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

// A member with an empty name is never one of the record's: libprotobuf would keep one nested
// in a message as an unknown field, and refuse the whole record for one at its top.
// Walked with a list of its own, not by recursion: a file nested deep must not end the process.
void remove_unnamed_members(nlohmann::json& document) {
  std::vector<nlohmann::json*> pending{&document};
  while (!pending.empty()) {
    nlohmann::json* value = pending.back();
    pending.pop_back();
    if (value->is_object()) value->erase("");
    if (!value->is_structured()) continue;
    for (nlohmann::json& element : *value) pending.push_back(&element);
  }
}

}  // namespace

bool is_utf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const winsys::decoded_utf8 step =
        winsys::decode_utf8(reinterpret_cast<const unsigned char*>(text.data()) + i, text.size() - i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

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
  remove_unnamed_members(document);
  if (!util::protobuf::proto_from_json_string(document.dump(), &record, true, false)) {
    record.Clear();
    error = "the JSON text does not fit the installation record";
    return false;
  }
  // What the record does not define is not kept: the record reads back as it is written.
  record.DiscardUnknownFields();
  return true;
}

}  // namespace vexo::installer
