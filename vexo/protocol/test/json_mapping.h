#pragma once

// Table checks of the canonical proto3 JSON mapping for the schema tests: a message given in
// text format must print as an exact JSON text and read back as the same message. Builds on
// schema_check.h. Test code only; any thread.

#include <string>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace vexo::protocol::test_support {

struct json_mapping_case {
  const char* name;
  const char* type;         // full name of the message type
  const char* text;         // the message in protobuf text format
  bool print_defaults;      // always_print_primitive_fields, as API replies and stored files use
  const char* json;         // the exact compact JSON that the library writes
};

// Prints the message of `c` and compares with `c.json`; parses `c.json` back and compares with
// the message.
void expect_json_mapping(const json_mapping_case& c);

// Parses `json` as stored files and manifests are read: unknown keys are dropped. Returns
// false (and leaves a test failure to the caller) when the library refuses the text.
bool parse_json_ignoring_unknown(const std::string& json, google::protobuf::Message* message);

}  // namespace vexo::protocol::test_support
