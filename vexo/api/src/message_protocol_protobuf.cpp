#include "vexo/api/message_protocol_protobuf.h"

#include "any_value.h"
#include "payload_prototype.h"
#include "vexo/protocol/message.pb.h"

namespace vexo::api {

bool message_protocol_protobuf::parse(const std::string& text, protocol::Message& message) {
  if (!message.ParseFromString(text)) return false;
  if (!message.has_payload()) return true;
  std::unique_ptr<google::protobuf::Message> prototype = route_payload_prototype(message);
  if (!prototype) return false;
  // UnpackTo checks the type URL's name against the route's type before it decodes.
  if (!message.payload().UnpackTo(prototype.get())) return false;
  message.mutable_payload()->PackFrom(*prototype);
  // Packed again: the check may take the Any values nested in the prototype.
  return any_values_readable(*prototype, 1);
}

std::string message_protocol_protobuf::serialize(const protocol::Message& message, std::size_t max_size) {
  std::string text;
  if (message.ByteSizeLong() > max_size || !message.SerializeToString(&text)) return std::string();
  return text;
}

}  // namespace vexo::api
