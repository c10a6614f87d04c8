// Protobuf JSON with the print and parse options the API and the stored files use. Messages come
// from protoc (--encode of text format) and parsed ones go back through protoc (--decode), so
// both sides are checked against protobuf's own tool.

#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "FileTestUtil.h"
#include "protoc_peer.h"
#include "util_log.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/protocol/settings.pb.h"
#include "vexo/util/protobuf.h"

namespace vexo::util::protobuf {
namespace {

using ostrel::util::LoggerMgr;
using vexo::protocol::test_support::protoc_decode;
using vexo::protocol::test_support::protoc_encode;

// The message protoc makes of the text, parsed into a new instance of the prototype's type.
std::unique_ptr<google::protobuf::Message> from_protoc(const google::protobuf::Message& prototype, const std::string& text) {
  // New() gives an empty message of the prototype's own type, which the caller owns. The prototype
  // is read for its type and never changed.
  std::unique_ptr<google::protobuf::Message> message(prototype.New());
  // The full type name comes from the descriptor, so the text must fit the prototype's type or
  // protoc has nothing valid to encode.
  const std::string wire = protoc_encode(*prototype.GetDescriptor(), text, {"vexo/protocol/message.proto"});
  // A fatal assertion cannot be used in a function that returns a value. After a failed parse the
  // message is still returned, and the caller's own comparison fails as well.
  EXPECT_TRUE(message->ParseFromString(wire)) << text;
  return message;
}

// One message and the exact JSON expected for it. The prototype is borrowed, so it must outlive
// the table.
struct print_case {
  const char* name;
  const google::protobuf::Message* prototype;
  const char* text;  // protobuf text format
  bool always_print_primitive_fields;
  bool add_whitespace;
  const char* json;
};

TEST(ProtobufJson, PrintsTheCanonicalMappingWithTheCallersOptions) {
  // These two serve only as prototypes; the contents of each case come from its text.
  const vexo::protocol::Message envelope;
  const vexo::protocol::settings::KeyValue key_value;
  // The reply leaves origin and the result's what unset, so the second case can show them appear
  // as empty strings once every primitive field is printed.
  const char* reply =
      "msg_id: \"m1\" verb: GET path: \"/routes\" result { code: SUCCESS } "
      "payload { [type.googleapis.com/vexo.protocol.RegistrationTokens] { tokens: [1, 300] } }";
  // Printing every primitive field does not bring in unset messages: the empty envelope gains
  // msgId, verb, path and origin, but no result or payload. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so a number passed through one would end in 992. Whitespace means one
  // space for each level and a newline at the end.
  const print_case cases[] = {
      {"reply, compact", &envelope, reply, false, false,
       R"({"msgId":"m1","verb":"GET","path":"/routes","result":{"code":"SUCCESS"},)"
       R"("payload":{"@type":"type.googleapis.com/vexo.protocol.RegistrationTokens","tokens":[1,300]}})"},
      {"reply, every primitive field", &envelope, reply, true, false,
       R"({"msgId":"m1","verb":"GET","path":"/routes","origin":"","result":{"code":"SUCCESS","what":""},)"
       R"("payload":{"@type":"type.googleapis.com/vexo.protocol.RegistrationTokens","tokens":[1,300]}})"},
      {"defaults left out", &envelope, "", false, false, "{}"},
      {"defaults printed", &envelope, "", true, false, R"({"msgId":"","verb":"INVALID","path":"","origin":""})"},
      {"64-bit integers as strings", &key_value, "key: \"k\" int_value: 9007199254740993", false, false,
       R"({"key":"k","intValue":"9007199254740993"})"},
      {"negative enum by name", &envelope, "result { code: CANCELLED }", false, false, R"({"result":{"code":"CANCELLED"}})"},
      {"with whitespace", &envelope, "verb: SET path: \"/a\"", false, true,
       "{\n \"verb\": \"SET\",\n \"path\": \"/a\"\n}\n"},
  };
  for (const print_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = from_protoc(*c.prototype, c.text);
    // Compared as text, so member order and spacing count here.
    EXPECT_EQ(to_string(*message, c.always_print_primitive_fields, c.add_whitespace), c.json);
    // Compared as documents, where order and spacing do not matter; this is why to_json takes no
    // whitespace option and the indented case can share its expected text.
    EXPECT_EQ(to_json(*message, c.always_print_primitive_fields), nlohmann::json::parse(c.json));
  }
}

// The payload names a type that nothing defines. Giving type_url and value as raw fields lets
// protoc encode it without knowing that type, so the failure comes only when the message is
// printed.
TEST(ProtobufJson, AMessageThatCannotBePrintedIsEmptyTextAndNoDocument) {
  test::util_log log;
  vexo::protocol::Message envelope;
  const auto message = from_protoc(envelope, "payload { type_url: \"type.googleapis.com/nowhere.Unknown\" value: \"\\010\\001\" }");
  EXPECT_EQ(to_string(*message, true, true), "");
  // The document form has no empty value to return, so the same failure reaches its caller as the
  // parse error that nlohmann raises for empty text.
  EXPECT_THROW(to_json(*message, false), nlohmann::json::parse_error);
  const auto warnings = log.messages(LoggerMgr::Warning);
  // One warning from each of the two calls. The assertion is fatal because the next line reads the
  // first element.
  ASSERT_EQ(warnings.size(), 2u);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // library's own wording open.
  EXPECT_EQ(warnings[0].rfind("Couldn't parse proto to json string: Error code: ", 0), 0u) << warnings[0];
}

// One JSON text, the two options it is parsed with and the outcome.
struct parse_case {
  const char* name;
  const char* json;
  bool ignore_unknown_fields;
  bool case_insensitive_enum_parsing;
  const char* text;  // the message expected, in text format; null when the parse must fail
};

TEST(ProtobufJson, ParsesWithTheCallersOptions) {
  // Several cases differ only in an option. The verb "get" is read as GET when case is ignored,
  // dropped when only unknown members are ignored, and refused when both options are off. A number
  // is accepted for an enum even with both off.
  const parse_case cases[] = {
      {"incoming envelope", R"({"msgId":"7","verb":"get","path":"/updates","extra":{"x":1}})", true, true,
       "msg_id: \"7\" verb: GET path: \"/updates\""},
      {"unknown member refused", R"({"verb":"GET","extra":1})", false, false, nullptr},
      {"unknown member ignored", R"({"verb":"GET","extra":1})", true, false, "verb: GET"},
      {"lower-case enum refused", R"({"verb":"get"})", false, false, nullptr},
      // With unknown members ignored, an enum name that matches nothing is dropped like one.
      {"lower-case enum dropped", R"({"verb":"get","path":"/p"})", true, false, "path: \"/p\""},
      {"schema names accepted", R"({"msg_id":"a","origin":"hub"})", true, false, "msg_id: \"a\" origin: \"hub\""},
      {"enum by number", R"({"verb":3})", false, false, "verb: BROADCAST"},
      {"payload with its type", R"({"payload":{"@type":"type.googleapis.com/vexo.protocol.RegistrationTokens","tokens":[5]}})",
       true, false, "payload { [type.googleapis.com/vexo.protocol.RegistrationTokens] { tokens: 5 } }"},
      {"not JSON", R"({"verb":)", true, true, nullptr},
      {"wrong type", R"({"path":5})", true, true, nullptr},
  };
  for (const parse_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::util_log log;
    // A new message and a new log for each case, so neither fields nor warnings carry over from
    // the one before.
    vexo::protocol::Message parsed;
    const bool ok = proto_from_json_string(c.json, &parsed, c.ignore_unknown_fields, c.case_insensitive_enum_parsing);
    EXPECT_EQ(ok, c.text != nullptr);
    if (c.text != nullptr) {
      // Compared as messages: the parser may write a payload's repeated numbers unpacked.
      const auto expected = from_protoc(parsed, c.text);
      // The decoded text is built only when the comparison fails, so passing cases do not run
      // protoc for it.
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, *expected))
          << protoc_decode(*parsed.GetDescriptor(), parsed.SerializeAsString());
      // Dropping an unknown member or enum name is not reported; only a refused parse logs.
      EXPECT_TRUE(log.messages(LoggerMgr::Warning).empty());
    } else {
      const auto warnings = log.messages(LoggerMgr::Warning);
      ASSERT_EQ(warnings.size(), 1u);
      // Unknown members, unmatched enum names, broken syntax and wrong types all end in the same
      // error code, so only the message after it tells them apart.
      EXPECT_EQ(warnings[0].rfind("Couldn't parse json string to proto: Error code: 3 Error message: ", 0), 0u)
          << warnings[0];
    }
  }
}

// Without the fourth argument, enum names are matched with their case, whichever way unknown
// members are treated.
TEST(ProtobufJson, TheShortFormMatchesEnumNamesExactly) {
  test::util_log log;
  vexo::protocol::Message parsed;
  EXPECT_TRUE(proto_from_json_string(R"({"verb":"SET","more":true})", &parsed, true));
  EXPECT_EQ(parsed.verb(), vexo::protocol::Message::SET);
  // The message still holds SET from the parse above. Finding INVALID afterwards shows that a
  // parse starts from a cleared message and does not merge into the old one.
  EXPECT_TRUE(proto_from_json_string(R"({"verb":"set"})", &parsed, true));
  EXPECT_EQ(parsed.verb(), vexo::protocol::Message::INVALID) << "the name matched nothing and was dropped";
  EXPECT_FALSE(proto_from_json_string(R"({"verb":"set"})", &parsed, false));
}

TEST(ProtobufJson, FilesAreReadWhole) {
  ostrel::util::test::TempDir dir;
  test::util_log log;
  // The member "future" is not in the schema, so the same file is accepted or refused by the flag
  // alone.
  ostrel::util::test::WriteBytes(dir / "status.json", R"({"key":"x","stringValue":"y","future":1})");
  vexo::protocol::settings::KeyValue read;
  EXPECT_TRUE(proto_from_json_file(dir / "status.json", &read, true));
  EXPECT_EQ(read.string_value(), "y");
  EXPECT_FALSE(proto_from_json_file(dir / "status.json", &read, false)) << "unknown member";

  ostrel::util::test::WriteBytes(dir / "empty.json", "");
  // The refused parse above may already have written to this log, so the size is compared with
  // what was there before, not with zero.
  const std::size_t before = log.Written().size();
  EXPECT_FALSE(proto_from_json_file(dir / "empty.json", &read, true));
  EXPECT_EQ(log.Written().size(), before) << "an empty file is no parse";
  // A missing file gives false, not an exception.
  EXPECT_FALSE(proto_from_json_file(dir / "missing.json", &read, true));
}

}  // namespace
}  // namespace vexo::util::protobuf
