#pragma once
// An Any's value read into its type as the protocol library's JSON writer reads it: also when a
// string in it is not valid UTF-8 (an endpoint's text from a file name or the registry, say),
// which the binary reader refuses; such a string reads as valid UTF-8 with each ill-formed part
// replaced by U+FFFD, as the API prints its strings. Stateless: any thread.

#include <string>

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace vexo::api {

// False (message partly filled) when value is not the binary form of the message's type.
bool read_any_value(const std::string& value, google::protobuf::Message& message);

// Whether the binary form holds a field of the type with its wire type (the library prints an
// Any's fields only then, its "@type" alone otherwise). Looks no further than the first.
bool holds_known_field(const google::protobuf::Descriptor& type, const std::string& value);

}  // namespace vexo::api
