#pragma once
// An Any's value read into its type as the API's JSON writer reads it: also when a string in it is
// not valid UTF-8 (an endpoint's text from a file name or the registry, say), which the binary
// reader refuses; such a string reads as valid UTF-8 with each ill-formed part replaced by U+FFFD,
// as the API prints its strings. An Any resolves only under the standard prefix
// "type.googleapis.com/" to a type of the generated pool that is no well-known type but a wrapper
// (BoolValue, StringValue...), which the writer prints as a message of one field "value".
//
// Messages nest at most max_nesting levels, counted across Any values: a payload at the top of a
// payload at the top of an envelope is three levels deep, each level's own nested messages
// adding to that. The readers refuse a client payload past it, or with an Any that does not
// resolve and read, so that whatever they take can be written; the writer refuses the same.
// Every value is priced before it is read (wire_price.h): one whose objects would cost past the
// budget of its size (payload_cost.h), or that nests past the levels left, is refused without
// being read, and a value whose strings need mending is mended in one buffer.
// Stateless: any thread.

#include <memory>
#include <string>

namespace google::protobuf {
class Any;
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace vexo::api {

// The protocol library's JSON writer refuses messages nested deeper than this in one value.
constexpr int max_nesting = 64;

// False (message partly filled) when value is not the binary form of the message's type, or
// reading it at depth would pass the bounds above.
bool read_any_value(const std::string& value, google::protobuf::Message& message, int depth);

// A client's payload read as the binary reader reads it, at the top of its envelope (depth 1):
// false (message partly filled) when it is not the binary form of the message's type, holds a
// string that is not UTF-8, or would pass the bounds above.
bool read_payload(const std::string& value, google::protobuf::Message& message);

// Whether the binary form holds a field of the type with its wire type (the library prints an
// Any's fields only then, its "@type" alone otherwise). Looks no further than the first.
bool holds_known_field(const google::protobuf::Descriptor& type, const std::string& value);

// What an Any with a value packs: a new message of its type, or null when its type does not
// resolve or its value does not read within the bounds at the Any's depth; holds_field as
// holds_known_field says of the value.
struct unpacked_any {
  std::unique_ptr<google::protobuf::Message> message;
  bool holds_field = false;
};

// Reads the value where it is.
unpacked_any unpack_any(const google::protobuf::Any& any, int depth);

// Takes the value out of the Any (left empty) and frees it once read, so that reading a chain of
// Any values one inside the other keeps no copy of the levels below the one being read.
unpacked_any take_any(google::protobuf::Any& any, int depth);

// Whether every Any in message (the message itself at depth, its own nested messages one level
// deeper each, an Any's packed message at the Any's level) resolves and reads, nesting within
// max_nesting. The Any values it passes are taken (left empty): message is for throwing away.
bool any_values_readable(google::protobuf::Message& message, int depth);

}  // namespace vexo::api
