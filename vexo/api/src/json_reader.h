#pragma once
// A message read from a parsed JSON document through reflection in one walk, where the protocol
// library's own reader takes the document as text again and goes through a type resolver and its
// binary form. It reads what requests carry: strings, booleans, integers (64-bit ones also as
// decimal strings), finite numbers, enums by exact name or by a number they name, nested messages,
// lists and string-keyed maps; members the type does not know are skipped, as the library does
// with unknown fields ignored. Anything else (null, bytes, well-known types, a field given twice,
// a value of another kind, out of range or only close) it leaves to the library: read_json then
// returns false and the message must be read by the library from the document's text. Depth is
// the caller's bound: one call per nested message. Any thread.

#include <cstddef>
#include <nlohmann/json_fwd.hpp>

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace vexo::api {

// True when message (cleared first) now holds what the library's reader would make of the
// document's text, with unknown fields ignored and enum names matched with or without case;
// false (message cleared) when the document is left to the library.
bool read_json(const nlohmann::json& document, google::protobuf::Message& message);

// What the message read from the document as type would hold in memory (payload_cost.h), found
// by one walk of the document before anything is read: its messages, strings and lists of
// numbers, members the readers skip counting nothing; an Any's message (found by its "@type") as
// its objects would cost, above what its packed bytes do. The library's reader, where this one
// leaves the document to it, holds the document's text and its binary form besides, each about
// the text's size. Stops counting once past max_cost.
std::size_t json_read_cost(const nlohmann::json& document, const google::protobuf::Descriptor& type,
                           std::size_t max_cost);

}  // namespace vexo::api
