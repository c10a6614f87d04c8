#pragma once

// Checks shared by the schema tests: hex helpers, generated messages by full name, wire cases
// run both through the generated classes and through protoc, the layout of a schema file in
// the generated pool, and a capture of the protobuf library's log lines.
// Test code only; a log_capture replaces the process-wide protobuf log handler while it lives,
// so use it from one thread at a time.

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::protocol::test_support {

// "0A 00" or "0a00" -> bytes; spaces are ignored.
std::string from_hex(std::string_view hex);
// bytes -> "0A 00".
std::string to_hex(std::string_view bytes);

// A new, empty instance of the generated class registered under `full_name`, or null (and a
// test failure) when no generated type has that name.
std::unique_ptr<google::protobuf::Message> new_message(const std::string& full_name);

// One encoding of a message: its type, the message in text format, the expected wire bytes.
struct wire_case {
  const char* name;  // test-name suffix: letters, digits and underscores
  const char* type;  // full name of the message type
  const char* text;  // the message in protobuf text format
  const char* hex;   // the expected wire bytes
};
std::ostream& operator<<(std::ostream& out, const wire_case& c);

// Checks `c` through the generated class (the text serializes to the bytes, and the bytes parse
// and serialize to themselves) and through protoc (--encode of the text gives the bytes, and
// --decode of the bytes gives text that serializes to the same bytes).
void expect_wire_case(const wire_case& c);

// Checks `c` through the generated class (the input bytes parse and serialize to the output
// bytes) and through protoc (--decode shows the same message for the input and the output).
struct parse_case {
  const char* name;    // test-name suffix: letters, digits and underscores
  const char* type;    // full name of the message type
  const char* in_hex;  // wire bytes as received
  const char* out_hex; // wire bytes written back after parsing them
};
std::ostream& operator<<(std::ostream& out, const parse_case& c);
void expect_parse_case(const parse_case& c);

// The file is proto3 in `package`, imports exactly `imports` in that order, and declares no
// services, extensions, options (but the map-entry marker), explicit JSON names or proto3
// optional fields.
void expect_plain_proto3_file(const std::string& file_name, const std::string& package,
                              const std::vector<std::string>& imports);

// Every string field of every message of the file (map entries aside) refuses invalid UTF-8 on
// parse, and on serialize writes it unchanged and logs the field's full name; every bytes field
// takes any bytes.
void expect_strings_checked(const std::string& file_name);

// The types of a schema file: full names of all messages in declaration order (each message
// followed by its nested ones, map entries included), of all enums in the same walk, and the
// number of fields of all messages.
struct file_layout {
  std::vector<std::string> messages;
  std::vector<std::string> enums;
  int fields = 0;
};
bool operator==(const file_layout& a, const file_layout& b);
std::ostream& operator<<(std::ostream& out, const file_layout& layout);
file_layout layout_of(const google::protobuf::FileDescriptor& file);
// The layout of the file as the generated pool holds it (empty, and a test failure, when the
// pool has no such file).
file_layout layout_of(const std::string& file_name);

// JSON through the protobuf library with the mapping the service uses.
std::string to_json(const google::protobuf::Message& message, bool always_print_primitive_fields);
google::protobuf::util::Status from_json(const std::string& json, google::protobuf::Message* message,
                                         bool case_insensitive_enum_parsing = false);

// Collects the protobuf library's log lines while it lives.
class log_capture {
 public:
  log_capture();
  ~log_capture();
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  // All lines so far, joined with line feeds.
  std::string text() const;
};

}  // namespace vexo::protocol::test_support
