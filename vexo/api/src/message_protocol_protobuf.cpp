#include "vexo/api/message_protocol_protobuf.h"

#include "any_value.h"
#include "memory_trim.h"
#include "payload_prototype.h"
#include "wire_price.h"
#include "vexo/protocol/message.pb.h"

#include <google/protobuf/descriptor.h>

namespace vexo::api {

namespace {

// Whether the type URL names the type: its full name after a "/", whatever stands before (as
// the library's unpacking checks it).
bool names_type(const std::string& type_url, const std::string& full_name) {
  return type_url.size() > full_name.size() && type_url[type_url.size() - full_name.size() - 1] == '/' &&
         type_url.compare(type_url.size() - full_name.size(), full_name.size(), full_name) == 0;
}

}  // namespace

bool message_protocol_protobuf::parse(const std::string& text, protocol::Message& message) {
  const memory_trim trim(text.size());
  // Priced before anything is read: its unknown fields are objects too.
  if (!price_wire(*protocol::Message::descriptor(), text, max_nesting).affordable() || !message.ParseFromString(text)) {
    return false;
  }
  if (!message.has_payload()) return true;
  std::unique_ptr<google::protobuf::Message> prototype = route_payload_prototype(message);
  if (!prototype) return false;
  // The route's type, checked before the value is priced and read.
  if (!names_type(message.payload().type_url(), prototype->GetDescriptor()->full_name()) ||
      !read_payload(message.payload().value(), *prototype)) {
    return false;
  }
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
