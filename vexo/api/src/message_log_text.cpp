#include "vexo/api/message_log_text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include <cstring>
#include <memory>
#include <set>

#include "json_text.h"
#include "vexo/protocol/message.pb.h"

namespace vexo::api {

namespace {

constexpr std::size_t kLogCut = 1024;

const std::set<std::string>& secret_fields() {
  static const std::set<std::string> fields{
      "vexo.protocol.updates.Channel.password",
      "vexo.protocol.updates.Depot.iv",
      "vexo.protocol.updates.Depot.key",
      "vexo.protocol.updates.Depot.DownloadContext.iv",
      "vexo.protocol.updates.Depot.DownloadContext.key",
      "vexo.protocol.updates.ContentRequest.content",
  };
  return fields;
}

void redact(google::protobuf::Message& message) {
  const google::protobuf::Reflection* reflection = message.GetReflection();
  const google::protobuf::Descriptor* descriptor = message.GetDescriptor();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* field = descriptor->field(i);
    if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int n = 0; n < reflection->FieldSize(message, field); ++n) {
          redact(*reflection->MutableRepeatedMessage(&message, field, n));
        }
      } else if (reflection->HasField(message, field)) {
        redact(*reflection->MutableMessage(&message, field));
      }
    } else if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_STRING &&
               !field->is_repeated() && secret_fields().count(field->full_name()) != 0 &&
               !reflection->GetString(message, field).empty()) {
      reflection->SetString(&message, field, "<redacted>");
    }
  }
}

}  // namespace

std::string message_log_text(const protocol::Message& message) {
  protocol::Message copy(message);
  if (copy.has_payload()) {
    std::string type_name;
    if (google::protobuf::Any::ParseAnyTypeUrl(copy.payload().type_url(), &type_name)) {
      const google::protobuf::Descriptor* type =
          google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type_name);
      const google::protobuf::Message* prototype =
          type != nullptr ? google::protobuf::MessageFactory::generated_factory()->GetPrototype(type) : nullptr;
      if (prototype != nullptr) {
        std::unique_ptr<google::protobuf::Message> payload(prototype->New());
        if (copy.payload().UnpackTo(payload.get())) {
          redact(*payload);
          copy.mutable_payload()->PackFrom(*payload);
        } else {
          copy.clear_payload();
        }
      }
    }
  }
  // Only the part the line shows is written.
  return json_text_excerpt(copy, kLogCut);
}

std::string escaped_excerpt(const std::string& text, std::size_t limit) {
  const std::size_t length = std::strlen(text.c_str());
  std::string excerpt;
  static const char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < length && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      excerpt += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      excerpt += static_cast<char>(c);
    } else {
      excerpt += "\\x";
      excerpt += digits[c >> 4];
      excerpt += digits[c & 0xf];
    }
  }
  if (length > limit) excerpt += "...";
  return excerpt;
}

}  // namespace vexo::api
