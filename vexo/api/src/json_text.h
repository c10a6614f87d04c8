#pragma once
// A message as the JSON text the API sends: the document the protocol library's writer makes of
// it (proto3 JSON mapping: lowerCamelCase names, enums by name, 64-bit integers as strings, bytes
// in Base64, Any with "@type" and refused under another prefix than "type.googleapis.com/"; every
// primitive field printed, but an Any whose value holds no field is its "@type" alone; refused
// past 64 nested messages in the message or in an Any's value), indented by
// one space as nlohmann's dump(1) lays a document out. It reads the message through reflection in
// one pass and writes the text straight into one string, where the library's writer converts it
// to its binary form and back through a type resolver; what it does not know (well-known types
// other than Any, fields with explicit presence, an Any of an unknown type) it leaves to that
// writer, whose text is then returned. One difference is on purpose: a string that is not valid
// UTF-8 (envelope or payload) has each ill-formed part replaced by U+FFFD, where the library
// drops bytes, at times with a valid character after them, or copies an over-long form into text
// that is then not JSON; its text is mended the same way. Any thread.

#include <string>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace vexo::api {

// The JSON text, always valid UTF-8; empty when the library refuses the message.
std::string json_text(const google::protobuf::Message& message);

}  // namespace vexo::api
