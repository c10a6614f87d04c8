#pragma once
// The service's messages as JSON text and back, in the protobuf canonical JSON mapping
// (lowerCamelCase member names, enums by name, 64-bit integers as strings, Any with "@type").
// The callers choose: API replies, logged messages and stored files print every primitive field
// with whitespace; incoming text is parsed with unknown members ignored (and enum names matched
// without case for incoming envelopes). Failures are reported by the result after a Warning
// ("util"); only to_json throws. Stateless: any thread.
//
// Callers that use to_json include <nlohmann/json.hpp> themselves.

#include <string>

#include <boost/filesystem/path.hpp>
#include <nlohmann/json_fwd.hpp>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace vexo::util::protobuf {

// The message's JSON text; empty when it cannot be printed (an Any of an unknown type, say).
std::string to_string(const google::protobuf::Message& message, bool always_print_primitive_fields,
                      bool add_whitespace);

// The message as a JSON document. Throws nlohmann::json::parse_error when the message cannot be
// printed.
nlohmann::json to_json(const google::protobuf::Message& message, bool always_print_primitive_fields);

// Fills target from the whole JSON text; false when the text does not fit the message type (the
// target is then partly filled).
bool proto_from_json_string(const std::string& json, google::protobuf::Message* target, bool ignore_unknown_fields,
                            bool case_insensitive_enum_parsing);
bool proto_from_json_string(const std::string& json, google::protobuf::Message* target, bool ignore_unknown_fields);

// The same from a file's text; false also for a missing, unreadable or empty file.
bool proto_from_json_file(const boost::filesystem::path& path, google::protobuf::Message* target,
                          bool ignore_unknown_fields, bool case_insensitive_enum_parsing = false);

}  // namespace vexo::util::protobuf
