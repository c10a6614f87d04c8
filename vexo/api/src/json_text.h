#pragma once
// A message as the JSON text the API sends: the document the protocol library's writer makes of
// it (proto3 JSON mapping: lowerCamelCase names, enums by name, 64-bit integers as strings, bytes
// in Base64, Any with "@type"; every primitive field printed, but an Any whose value holds no
// field is its "@type" alone), indented by one space as nlohmann's dump(1) lays a document out.
// It reads the message through reflection in one pass and writes the text straight into one
// string, where the library's writer converts it to its binary form and back through a type
// resolver. It never hands a message to that writer: what it cannot write it refuses, as the
// library refuses it or more strictly (an Any that does not resolve or read as any_value.h says,
// messages nested past max_nesting counted across Any values, well-known types other than Any and
// the wrappers in an Any, fields with explicit presence). Each Any value it reads is read once,
// and taken out of the level above when that level is its own, so a chain of payloads costs a
// small multiple of its size; before it is read, each Any value is priced, and refused past the
// budget of its size (any_value.h), so that no payload's objects cost more than a small multiple
// of its size either. A map's entries are written in the order of their keys, so that one message
// always gives one text. One difference is on purpose: a string that is not valid UTF-8
// (envelope or payload) has each ill-formed part replaced by U+FFFD, where the library drops
// bytes, at times with a valid character after them, or copies an over-long form into text that
// is then not JSON. Any thread.

#include <cstddef>
#include <limits>
#include <string>

namespace google::protobuf {
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace vexo::api {

// The JSON text, always valid UTF-8; empty when the message cannot be written, or its text would
// pass max_size bytes (the writer stops there).
std::string json_text(const google::protobuf::Message& message,
                      std::size_t max_size = std::numeric_limits<std::size_t>::max());

// Whether a field holds a secret, which a log line does not show.
using secret_field = bool (*)(const google::protobuf::FieldDescriptor& field);

// The first bytes of the JSON text, at most max_size of them and cut between characters; when
// the message cannot be written whole, the text as far as it could be. For a log line: the writer
// stops once it has them. A field that secret names (when given), in the message or in any
// payload nested in it, is written as "<redacted>" unless it is empty (a bytes field as the
// Base64 of that text).
std::string json_text_excerpt(const google::protobuf::Message& message, std::size_t max_size,
                              secret_field secret = nullptr);

}  // namespace vexo::api
