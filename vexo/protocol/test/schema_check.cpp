/*
 * Checks schema types from three sides that must agree: hex written by hand in the tests, the
 * classes in the protobuf generated pool, and protoc run as a separate process. Types are found by
 * full name and handled through descriptors and reflection, so no schema header is needed here.
 * Wire bytes are compared as hex so that a mismatch can be read in the test output. One recursive
 * walk gives the layout that the file and string checks use to reach nested types. Log capture
 * rests on file-wide state, so one log_capture must end before the next begins.
 */
#include "schema_check.h"

#include "protoc_peer.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace vexo::protocol::test_support {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;

// Guards log_lines and previous_handler: the library calls collect_log on whichever thread logs,
// which need not be the one holding the log_capture.
std::mutex log_mutex;
std::string log_lines;
google::protobuf::LogHandler* previous_handler = nullptr;

void collect_log(google::protobuf::LogLevel, const char*, int, const std::string& message) {
  std::lock_guard<std::mutex> lock(log_mutex);
  log_lines += message + "\n";
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::invalid_argument(std::string("not a hex digit: ") + c);
}

// Pre-order: the message, its own enums, then each nested message with its subtree. A map field
// counts once here, and its entry type, a nested message, adds key and value, so one map field
// brings 3 to layout.fields.
void walk(const Descriptor& message, file_layout& layout) {
  layout.messages.push_back(message.full_name());
  layout.fields += message.field_count();
  for (int i = 0; i < message.enum_type_count(); ++i) layout.enums.push_back(message.enum_type(i)->full_name());
  for (int i = 0; i < message.nested_type_count(); ++i) walk(*message.nested_type(i), layout);
}

// Low seven bits first, with the top bit set on each byte but the last: 300 gives AC (0x2C plus
// the top bit), then 02. Zero skips the loop and still gives one byte, 00.
std::string varint(std::uint64_t value) {
  std::string bytes;
  while (value >= 0x80) {
    bytes.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  bytes.push_back(static_cast<char>(value));
  return bytes;
}

const google::protobuf::FileDescriptor* find_file(const std::string& file_name) {
  const auto* file = DescriptorPool::generated_pool()->FindFileByName(file_name);
  EXPECT_NE(file, nullptr) << file_name << " is not registered";
  return file;
}

}  // namespace

std::string from_hex(std::string_view hex) {
  std::string bytes;
  // First digit of a pair that waits for its second, or -1 between pairs. Whitespace does not
  // reset it, so "0 A" reads as the byte 0A, while "0A 0" ends with a digit left over and throws.
  int high = -1;
  for (const char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (high < 0) {
      high = hex_digit(c);
    } else {
      bytes.push_back(static_cast<char>(high * 16 + hex_digit(c)));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return bytes;
}

std::string to_hex(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (const char c : bytes) {
    // Unsigned, because a negative char would make b >> 4 a negative index; FF has to give 15 and
    // 15.
    const auto b = static_cast<unsigned char>(c);
    if (!hex.empty()) hex.push_back(' ');
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 15]);
  }
  return hex;
}

std::unique_ptr<google::protobuf::Message> new_message(const std::string& full_name) {
  const Descriptor* type = DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  if (type == nullptr) {
    ADD_FAILURE() << "no generated type " << full_name;
    return nullptr;
  }
  const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  if (prototype == nullptr) {
    ADD_FAILURE() << "no generated class for " << full_name;
    return nullptr;
  }
  // The factory keeps the prototype; New() makes a separate object that the caller owns.
  return std::unique_ptr<google::protobuf::Message>(prototype->New());
}

std::ostream& operator<<(std::ostream& out, const wire_case& c) {
  return out << c.type << " {" << c.text << "} = " << c.hex;
}

// The hex of the case is the fixed point: each of the four routes is compared with it, so a
// failure names the side that differs. Plain serialization promises no order for map entries, so a
// case should hold at most one entry per map.
void expect_wire_case(const wire_case& c) {
  const std::string expected = from_hex(c.hex);
  auto message = new_message(c.type);
  ASSERT_NE(message, nullptr);
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.text, message.get())) << c.text;
  EXPECT_EQ(to_hex(message->SerializeAsString()), to_hex(expected)) << "generated class";
  EXPECT_EQ(message->ByteSizeLong(), expected.size());

  auto parsed = new_message(c.type);
  ASSERT_TRUE(parsed->ParseFromString(expected));
  EXPECT_EQ(to_hex(parsed->SerializeAsString()), to_hex(expected)) << "generated class, after a parse";

  const Descriptor& type = *message->GetDescriptor();
  EXPECT_EQ(to_hex(protoc_encode(type, c.text)), to_hex(expected)) << "protoc --encode";
  // This text is not compared with c.text, since spacing and field order may differ; it is parsed
  // again and judged by its bytes.
  const std::string decoded_text = protoc_decode(type, expected);
  auto decoded = new_message(c.type);
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(decoded_text, decoded.get())) << decoded_text;
  EXPECT_EQ(to_hex(decoded->SerializeAsString()), to_hex(expected)) << "protoc --decode gave:\n" << decoded_text;
}

std::ostream& operator<<(std::ostream& out, const parse_case& c) {
  return out << c.type << " " << c.in_hex << " -> " << c.out_hex;
}

// Meant for input that parses but is not what the library would write. With an enum as field 1,
// for example, 08 00 spells out a zero that proto3 leaves out, so it comes back as no bytes.
void expect_parse_case(const parse_case& c) {
  const std::string in = from_hex(c.in_hex);
  const std::string out = from_hex(c.out_hex);
  auto message = new_message(c.type);
  ASSERT_NE(message, nullptr);
  ASSERT_TRUE(message->ParseFromString(in));
  EXPECT_EQ(to_hex(message->SerializeAsString()), to_hex(out)) << "generated class";

  const Descriptor& type = *message->GetDescriptor();
  EXPECT_EQ(protoc_decode(type, in), protoc_decode(type, out)) << "protoc --decode";
}

void expect_plain_proto3_file(const std::string& file_name, const std::string& package,
                              const std::vector<std::string>& imports) {
  const auto* file = find_file(file_name);
  if (file == nullptr) return;
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->package(), package);
  std::vector<std::string> dependencies;
  for (int i = 0; i < file->dependency_count(); ++i) dependencies.push_back(file->dependency(i)->name());
  EXPECT_EQ(dependencies, imports);
  EXPECT_EQ(file->public_dependency_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->options().ByteSizeLong(), 0u);
  const auto* pool = DescriptorPool::generated_pool();
  for (const auto& name : layout_of(file_name).messages) {
    const Descriptor* type = pool->FindMessageTypeByName(name);
    ASSERT_NE(type, nullptr) << name;
    // A map field's entry type carries map_entry without the schema asking for it, so that option
    // is expected there; comparing the serialized options shows if anything else is set.
    google::protobuf::MessageOptions plain;
    if (type->options().map_entry()) plain.set_map_entry(true);
    EXPECT_EQ(type->options().SerializeAsString(), plain.SerializeAsString()) << name;
    EXPECT_EQ(type->extension_count(), 0) << name;
    EXPECT_EQ(type->extension_range_count(), 0) << name;
    EXPECT_EQ(type->reserved_range_count(), 0) << name;
    for (int i = 0; i < type->field_count(); ++i) {
      const auto* field = type->field(i);
      EXPECT_EQ(field->options().ByteSizeLong(), 0u) << field->full_name();
      EXPECT_FALSE(field->has_json_name()) << field->full_name();
      EXPECT_FALSE(field->has_optional_keyword()) << field->full_name();
    }
  }
  for (const auto& name : layout_of(file_name).enums) {
    const EnumDescriptor* type = pool->FindEnumTypeByName(name);
    ASSERT_NE(type, nullptr) << name;
    EXPECT_EQ(type->options().ByteSizeLong(), 0u) << name;
  }
}

// Each field is tried alone in fresh messages, so a refusal or a log line can come from no other
// field.
void expect_strings_checked(const std::string& file_name) {
  using google::protobuf::FieldDescriptor;
  for (const auto& name : layout_of(file_name).messages) {
    auto message = new_message(name);
    ASSERT_NE(message, nullptr);
    const Descriptor& type = *message->GetDescriptor();
    if (type.options().map_entry()) continue;
    for (int i = 0; i < type.field_count(); ++i) {
      const FieldDescriptor* field = type.field(i);
      if (field->type() != FieldDescriptor::TYPE_STRING && field->type() != FieldDescriptor::TYPE_BYTES) continue;
      const std::string invalid = "\xFF";
      // Tag, length, payload; 2 is the length-delimited wire type. Field 1 gives 0A 01 FF. Field
      // 16 gives 82 01 01 FF, as 16 * 8 + 2 = 130 takes two varint bytes.
      const std::string wire = varint(static_cast<std::uint64_t>(field->number()) << 3 | 2) + varint(invalid.size()) + invalid;
      auto parsed = new_message(name);
      if (field->type() == FieldDescriptor::TYPE_BYTES) {
        EXPECT_TRUE(parsed->ParseFromString(wire)) << field->full_name();
        continue;
      }
      {
        // Keeps the expected complaint out of the test output. The inner block ends this capture
        // before the next one starts, since both use the same buffer and saved handler.
        log_capture log;
        EXPECT_FALSE(parsed->ParseFromString(wire)) << field->full_name();
      }
      auto written = new_message(name);
      // Reflection aborts when the accessor does not fit the field, so a repeated field needs
      // AddString; one element encodes to the same bytes as a singular value.
      if (field->is_repeated()) {
        written->GetReflection()->AddString(written.get(), field, invalid);
      } else {
        written->GetReflection()->SetString(written.get(), field, invalid);
      }
      log_capture log;
      EXPECT_EQ(to_hex(written->SerializeAsString()), to_hex(wire)) << field->full_name();
      // The quotes make the match exact: a longer field name that begins with this one does not
      // count.
      EXPECT_NE(log.text().find("'" + field->full_name() + "'"), std::string::npos)
          << field->full_name() << " not named in: " << log.text();
    }
  }
}

bool operator==(const file_layout& a, const file_layout& b) {
  return a.messages == b.messages && a.enums == b.enums && a.fields == b.fields;
}

std::ostream& operator<<(std::ostream& out, const file_layout& layout) {
  out << "messages:";
  for (const auto& name : layout.messages) out << " " << name;
  out << "; enums:";
  for (const auto& name : layout.enums) out << " " << name;
  return out << "; fields: " << layout.fields;
}

// Enums at file level come first, ahead of those that walk finds inside messages.
file_layout layout_of(const google::protobuf::FileDescriptor& file) {
  file_layout layout;
  for (int i = 0; i < file.enum_type_count(); ++i) layout.enums.push_back(file.enum_type(i)->full_name());
  for (int i = 0; i < file.message_type_count(); ++i) walk(*file.message_type(i), layout);
  return layout;
}

// For a missing file the empty layout makes a caller's loop do nothing; find_file has already
// recorded the failure.
file_layout layout_of(const std::string& file_name) {
  const auto* file = find_file(file_name);
  return file == nullptr ? file_layout{} : layout_of(*file);
}

std::string to_json(const google::protobuf::Message& message, bool always_print_primitive_fields) {
  google::protobuf::util::JsonPrintOptions options;
  options.always_print_primitive_fields = always_print_primitive_fields;
  std::string json;
  const auto status = google::protobuf::util::MessageToJsonString(message, &json, options);
  EXPECT_TRUE(status.ok()) << status.ToString();
  return json;
}

// Returns the status instead of asserting, so a test can expect a refusal. Unknown keys are not
// ignored by default, so a key the message does not declare is an error.
google::protobuf::util::Status from_json(const std::string& json, google::protobuf::Message* message,
                                         bool case_insensitive_enum_parsing) {
  google::protobuf::util::JsonParseOptions options;
  options.case_insensitive_enum_parsing = case_insensitive_enum_parsing;
  return google::protobuf::util::JsonStringToMessage(json, message, options);
}

log_capture::log_capture() {
  std::lock_guard<std::mutex> lock(log_mutex);
  log_lines.clear();
  previous_handler = google::protobuf::SetLogHandler(&collect_log);
}

log_capture::~log_capture() {
  std::lock_guard<std::mutex> lock(log_mutex);
  google::protobuf::SetLogHandler(previous_handler);
}

std::string log_capture::text() const {
  std::lock_guard<std::mutex> lock(log_mutex);
  return log_lines;
}

}  // namespace vexo::protocol::test_support
