#pragma once
// A message as the JSON text the API sends: the proto3 JSON mapping (lowerCamelCase names, enums
// by name, 64-bit integers as strings, bytes in Base64, Any with "@type"), every primitive field
// printed, indented by one space as nlohmann's dump(1) lays a document out. It reads the message
// through reflection in one pass and writes the text straight into one string, where the protocol
// library's own writer converts it to its binary form and back through a type resolver;
// what it does not know (well-known types other than Any, fields with explicit presence, an Any
// of an unknown type) it leaves to that writer, whose text is then returned. Any thread.

#include <string>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace vexo::api {

// The JSON text; empty when the message cannot be printed.
std::string json_text(const google::protobuf::Message& message);

}  // namespace vexo::api
