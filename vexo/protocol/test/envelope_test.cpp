// The envelope and its small companion schemas (peer-router connections, settings records,
// crash-reporting consent): wire bytes checked against protoc, the JSON mapping, payload
// packing and the open enums.

#include <gtest/gtest.h>

#include <cmath>

#include "json_mapping.h"
#include "protoc_peer.h"
#include "schema_check.h"
#include "vexo/protocol/api.pb.h"
#include "vexo/protocol/crash_reporting.pb.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/protocol/settings.pb.h"
#include "vexo/protocol/updates.pb.h"

namespace vexo::protocol {
namespace {

using namespace test_support;

// Pins the binary and JSON forms of the generated messages, mostly by running tables of cases
// through shared helpers. The wire tables pair a message in protobuf text form with its expected
// bytes, while separate inputs cover bytes that are written back in another form and bytes that
// must be refused. The JSON tables do the same for JSON text and also compare two spellings of one
// message by their serialized bytes. The remaining tests build messages directly to check enum
// ranges, payload packing and oneof behaviour. Each test holds its own cases and messages, so none
// relies on another having run.
TEST(EnvelopeWire, BytesMatchProtoc) {
  // A row holds a label, the full type name, the message as protobuf text and its bytes in hex.
  // Negative enum numbers are sign-extended to 64 bits, so CANCELLED takes ten varint bytes, and
  // the low seven bits of FC are 124, the low bits of -4. The token 300 becomes AC 02, that is 44
  // + 2 * 128. Plain fields at their default are left out, which explains the empty rows, but a
  // set oneof member is written even when it is false or empty, as in 20 00 and 3A 00.
  const wire_case cases[] = {
      {"failure_code", "vexo.protocol.Result", "code: CANCELLED", "08 FC FF FF FF FF FF FF FF FF 01"},
      {"success_with_text", "vexo.protocol.Result", "code: SUCCESS what: \"ok\"", "08 01 12 02 6F 6B"},
      {"request_without_result", "vexo.protocol.Message", "verb: GET path: \"/x\"", "10 01 1A 02 2F 78"},
      {"reply_with_every_field", "vexo.protocol.Message",
       "msg_id: \"m1\" verb: GET path: \"/routes\" origin: \"updater\" result { code: SUCCESS } "
       "payload { [type.googleapis.com/vexo.protocol.RegistrationTokens] { tokens: 1 } }",
       "0A 02 6D 31 10 01 1A 07 2F 72 6F 75 74 65 73 22 07 75 70 64 61 74 65 72 2A 02 08 01 "
       "32 3B 0A 34 74 79 70 65 2E 67 6F 6F 67 6C 65 61 70 69 73 2E 63 6F 6D 2F 76 65 78 6F 2E 70 72 6F 74 6F 63 6F 6C 2E 52 65 67 69 73 74 72 61 74 69 6F 6E 54 6F 6B 65 6E 73 12 03 0A 01 01"},
      {"undeclared_verb", "vexo.protocol.Message", "verb: 9", "10 09"},
      {"route_listing", "vexo.protocol.Routes",
       "route { verb: GET path: \"/routes\" payload: \"vexo.protocol.Routes\" example_json: \"{}\" "
       "endpoint: \"router\" } route { verb: BROADCAST path: \"/a\" }",
       "0A 2D 08 01 12 07 2F 72 6F 75 74 65 73 1A 14 76 65 78 6F 2E 70 72 6F 74 6F 63 6F 6C 2E 52 6F 75 74 65 73 22 02 7B 7D 2A 06 72 6F 75 74 65 72 "
       "0A 06 08 03 12 02 2F 61"},
      {"packed_tokens", "vexo.protocol.RegistrationTokens", "tokens: [1, 300]", "0A 03 01 AC 02"},
      {"no_tokens", "vexo.protocol.RegistrationTokens", "", ""},
      {"peer_announcement", "vexo.protocol.api.remote_router_connection",
       "connected: true uid: \"agent\" service_id: \"svc\"", "08 01 12 05 61 67 65 6E 74 1A 03 73 76 63"},
      {"peer_list", "vexo.protocol.api.remote_router_connections",
       "connections { uid: \"a\" } connections { uid: \"b\" }", "0A 03 12 01 61 0A 03 12 01 62"},
      {"oneof_false_is_written", "vexo.protocol.settings.KeyValue", "key: \"k\" bool_value: false",
       "0A 01 6B 20 00"},
      {"negative_int64_setting", "vexo.protocol.settings.KeyValue", "int_value: -1",
       "30 FF FF FF FF FF FF FF FF FF 01"},
      {"double_setting", "vexo.protocol.settings.KeyValue", "double_value: 1.5", "29 00 00 00 00 00 00 F8 3F"},
      {"empty_text_setting_is_written", "vexo.protocol.settings.KeyValue", "string_value: \"\"", "3A 00"},
      {"settings_event", "vexo.protocol.settings.Event",
       "action: ADDED new_setting { key: \"k\" string_value: \"v\" }", "08 02 1A 06 0A 01 6B 3A 01 76"},
      {"settings_error", "vexo.protocol.settings.Error", "code: PERMISSIONS", "08 01"},
      {"consent_unasked", "vexo.protocol.crash_reporting.Status", "", ""},
      {"consent_given", "vexo.protocol.crash_reporting.Status",
       "enabled: true user_prompted: true version_number: \"2020.03\"", "08 01 10 01 1A 07 32 30 32 30 2E 30 33"},
      {"manual_report", "vexo.protocol.crash_reporting.ManualEvent",
       "action: SEND message: \"hi\" attachments: \"a.log\" attachments: \"b.dmp\"",
       "08 01 12 02 68 69 1A 05 61 2E 6C 6F 67 1A 05 62 2E 64 6D 70"},
      {"undeclared_report_action", "vexo.protocol.crash_reporting.ManualEvent", "action: 3", "08 03"},
      {"user_information", "vexo.protocol.crash_reporting.UserInfo",
       "user_id: \"1\" user_name: \"2\" marns_id: \"3\" analytics_id: \"4\" quorbin_id: \"5\"",
       "0A 01 31 12 01 32 1A 01 33 22 01 34 2A 01 35"},
  };
  for (const auto& c : cases) {
    // Failures inside the helper are reported at the helper's own lines, so the trace is what
    // tells the rows apart.
    SCOPED_TRACE(c);
    expect_wire_case(c);
  }
}

// Inputs that a reader accepts although a writer never produces them.
TEST(EnvelopeWire, ReadersAcceptOtherForms) {
  // The third column is the input and the fourth is what writing the parsed message must give.
  // Packed and unpacked entries add to the same list in input order: 0A 01 01 gives 1, 08 AC 02
  // appends 300, and the writer joins both into one packed field of length 3.
  const parse_case cases[] = {
      {"unpacked_tokens", "vexo.protocol.RegistrationTokens", "08 01 08 AC 02", "0A 03 01 AC 02"},
      {"packed_and_unpacked_tokens", "vexo.protocol.RegistrationTokens", "0A 01 01 08 AC 02", "0A 03 01 AC 02"},
      // Undeclared field 15 (varint 5) survives and is written after the declared fields.
      {"undeclared_field_after", "vexo.protocol.Message", "1A 01 2F 78 05", "1A 01 2F 78 05"},
      {"undeclared_field_before", "vexo.protocol.Message", "78 05 1A 01 2F", "1A 01 2F 78 05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    expect_parse_case(c);
  }
}

// The generated parser and protoc must both refuse each input, so the two readers agree on what is
// invalid. In 0A 05 61 62, for example, field 1 announces five bytes and only two follow.
TEST(EnvelopeWire, MalformedOrInvalidTextDoesNotParse) {
  const char* inputs[] = {
      "0A 05 61 62",                          // length beyond the end
      "10",                                   // tag without a value
      "10 FF FF FF FF FF FF FF FF FF FF 01",  // varint longer than ten bytes
      "0F",                                   // wire type 7 does not exist
      "1A 02 FF FE",                          // path is not UTF-8
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    Message message;
    {
      // The inner block ends the capture's lifetime right after the parse, before protoc is run.
      log_capture quiet;
      EXPECT_FALSE(message.ParseFromString(from_hex(input)));
    }
    // The type and its schema path are passed by name, so moving message.proto or renaming Message
    // needs a change here too. Because a wrong path would also give a nonzero exit code, that
    // mistake would not make this line fail.
    EXPECT_NE(run_protoc({"--decode=vexo.protocol.Message", "vexo/protocol/message.proto"}, from_hex(input)).exit_code, 0);
  }
}

TEST(EnvelopeSchema, EnumsAreOpenWithDeclaredRanges) {
  // SUCCESS, the one positive code, comes last in the descriptor.
  const auto* codes = Result::Code_descriptor();
  // An assertion rather than an expectation, because the lookups below use positions up to 15 and
  // must not run on a shorter list. The argument of value() is a position in declaration order,
  // not an enum number: SUCCESS is at position 15 but has the number 1.
  ASSERT_EQ(codes->value_count(), 16);
  EXPECT_EQ(codes->value(0)->name(), "INVALID");
  EXPECT_EQ(codes->value(14)->name(), "CONFLICT");
  EXPECT_EQ(codes->value(15)->name(), "SUCCESS");
  // Goes two numbers past each end of the declared range. The numbers -14 to 1 are sixteen in all,
  // as many as there are declared values, so the range has neither gaps nor two names for one
  // number.
  for (int code = -16; code <= 3; ++code) {
    EXPECT_EQ(Result::Code_IsValid(code), code >= -14 && code <= 1) << code;
  }
  // Verbs run from 0 to 7 without a gap. Adding a verb means raising the upper bound here, and the
  // number 9 must stay undeclared for the cases that use it as an unknown verb.
  for (int verb = -1; verb <= 9; ++verb) {
    EXPECT_EQ(Message::Verb_IsValid(verb), verb >= 0 && verb <= 7) << verb;
  }
  EXPECT_EQ(Message::Verb_Name(Message::UNSUBSCRIBE), "UNSUBSCRIBE");
  // An undeclared number has an empty name, so code that logs or compares names has to allow for
  // that.
  EXPECT_EQ(Message::Verb_Name(static_cast<Message::Verb>(9)), "");
  EXPECT_EQ(Result::Code_Name(Result::NO_SUCH_PATH), "NO_SUCH_PATH");

  Message request;
  // Reading an unset message field returns a shared default instance and does not create the
  // field. The code therefore reads as INVALID, the zero value, and only has_result() tells a
  // missing result from one whose code is INVALID.
  EXPECT_FALSE(request.has_result());
  EXPECT_EQ(request.result().code(), Result::INVALID);
}

TEST(EnvelopeSchema, PayloadPackingUsesStandardPrefixAndMatchesOnFullName) {
  updates::Channel channel;
  channel.set_name("public");
  Message message;
  // PackFrom stores the serialized channel as the value and derives the type URL from the
  // message's full name.
  message.mutable_payload()->PackFrom(channel);
  EXPECT_EQ(message.payload().type_url(), "type.googleapis.com/vexo.protocol.updates.Channel");

  updates::Channel unpacked;
  ASSERT_TRUE(message.payload().UnpackTo(&unpacked));
  EXPECT_EQ(unpacked.name(), "public");
  // The type is checked before any bytes are parsed, so a status cannot be filled from a channel's
  // bytes even where their field numbers overlap.
  updates::Status wrong_type;
  EXPECT_FALSE(message.payload().UnpackTo(&wrong_type));

  // Only what follows the last "/" counts when unpacking.
  message.mutable_payload()->set_type_url("example.com/any/prefix/vexo.protocol.updates.Channel");
  // Clears the name left by the first unpacking, so that the check below can only pass on freshly
  // read data.
  unpacked.Clear();
  ASSERT_TRUE(message.payload().UnpackTo(&unpacked));
  EXPECT_EQ(unpacked.name(), "public");

  // One extra letter after the real name must be enough to refuse it, which shows that the whole
  // name is compared and not just its beginning.
  message.mutable_payload()->set_type_url("type.googleapis.com/vexo.protocol.updates.ChannelX");
  EXPECT_FALSE(message.payload().UnpackTo(&unpacked));

  // A payload that is not the packed type's binary form does not unpack either.
  message.mutable_payload()->set_type_url("type.googleapis.com/vexo.protocol.updates.Channel");
  // The correct type URL was put back first, so the failure can only come from the value: it
  // announces five bytes and holds one.
  message.mutable_payload()->set_value(from_hex("0A 05 61"));
  EXPECT_FALSE(message.payload().UnpackTo(&unpacked));
}

TEST(EnvelopeJson, WritesAndReadsCanonicalMapping) {
  // The flag before the JSON text selects whether plain fields at their default are written. Even
  // when it is true, unset message fields and unset oneof members stay out, so a request shows no
  // result, while an empty but present result is written with its own defaults. 64-bit integers
  // become strings, as in "-1", because JSON readers often hold numbers as doubles. Undeclared
  // enum numbers are written as plain numbers, since they have no name.
  const json_mapping_case cases[] = {
      {"request with defaults has no result and no payload", "vexo.protocol.Message",
       "verb: GET path: \"/updates/check_now\"", true,
       R"({"msgId":"","verb":"GET","path":"/updates/check_now","origin":""})"},
      {"reply with an Any payload of another file", "vexo.protocol.Message",
       "msg_id: \"m1\" verb: GET path: \"/updates/status\" result { code: SUCCESS } "
       "payload { [type.googleapis.com/vexo.protocol.updates.Status] { state: UPDATE_READY } }",
       false,
       R"({"msgId":"m1","verb":"GET","path":"/updates/status","result":{"code":"SUCCESS"},)"
       R"("payload":{"@type":"type.googleapis.com/vexo.protocol.updates.Status","state":"UPDATE_READY"}})"},
      {"negative code by name", "vexo.protocol.Message", "result { code: CANCELLED }", false,
       R"({"result":{"code":"CANCELLED"}})"},
      {"unset code with defaults", "vexo.protocol.Message", "result { }", true,
       R"({"msgId":"","verb":"INVALID","path":"","origin":"","result":{"code":"INVALID","what":""}})"},
      {"undeclared verb as a number", "vexo.protocol.Message", "verb: 9", false, R"({"verb":9})"},
      {"route listing", "vexo.protocol.Routes",
       "route { verb: GET path: \"/routes\" payload: \"vexo.protocol.Routes\" example_json: \"{}\" "
       "endpoint: \"router\" }",
       false,
       R"({"route":[{"verb":"GET","path":"/routes","payload":"vexo.protocol.Routes","exampleJson":"{}","endpoint":"router"}]})"},
      {"tokens as numbers", "vexo.protocol.RegistrationTokens", "tokens: [1, 300]", false, R"({"tokens":[1,300]})"},
      {"empty token list with defaults", "vexo.protocol.RegistrationTokens", "", true, R"({"tokens":[]})"},
      {"empty peer list with defaults", "vexo.protocol.api.remote_router_connections", "", true,
       R"({"connections":[]})"},
      {"peer record with defaults", "vexo.protocol.api.remote_router_connection",
       "uid: \"agent\" service_id: \"svc\"", true, R"({"connected":false,"uid":"agent","serviceId":"svc"})"},
      {"int64 setting as a string", "vexo.protocol.settings.KeyValue", "key: \"k\" int_value: -1", false,
       R"({"key":"k","intValue":"-1"})"},
      {"oneof member holding false is written without defaults", "vexo.protocol.settings.KeyValue",
       "bool_value: false", false, R"({"boolValue":false})"},
      {"record without value, with defaults", "vexo.protocol.settings.KeyValue", "key: \"k\"", true,
       R"({"key":"k","createdTime":"","lastModifiedTime":""})"},
      {"non-finite double", "vexo.protocol.settings.KeyValue", "double_value: -inf", false,
       R"({"doubleValue":"-Infinity"})"},
      {"settings event", "vexo.protocol.settings.Event",
       "action: DELETED old_setting { key: \"k\" string_value: \"v\" }", false,
       R"({"action":"DELETED","oldSetting":{"key":"k","stringValue":"v"}})"},
      {"settings error with defaults", "vexo.protocol.settings.Error", "", true, R"({"code":"UNKNOWN"})"},
      {"consent with defaults", "vexo.protocol.crash_reporting.Status", "", true,
       R"({"enabled":false,"userPrompted":false,"versionNumber":""})"},
      {"manual report without attachments, with defaults", "vexo.protocol.crash_reporting.ManualEvent",
       "action: CANCEL", true, R"({"action":"CANCEL","message":"","attachments":[]})"},
      {"user information", "vexo.protocol.crash_reporting.UserInfo", "user_id: \"id\" quorbin_id: \"q\"", false,
       R"({"userId":"id","quorbinId":"q"})"},
  };
  for (const auto& c : cases) expect_json_mapping(c);
}

TEST(EnvelopeJson, ReadsFieldNamesNumbersAndStringsAlike) {
  // Two JSON texts, a and b, that must read as the same message of the given type.
  struct equivalent_inputs {
    const char* name;
    const char* type;
    const char* a;
    const char* b;
  };
  const equivalent_inputs cases[] = {
      {"schema and lowerCamelCase names", "vexo.protocol.Message", R"({"msg_id":"x","verb":"GET"})",
       R"({"msgId":"x","verb":"GET"})"},
      {"enum by number and by name", "vexo.protocol.Message", R"({"verb":1,"result":{"code":-3}})",
       R"({"verb":"GET","result":{"code":"NO_SUCH_PATH"}})"},
      {"int64 from a number", "vexo.protocol.settings.KeyValue", R"({"intValue":-1})", R"({"int_value":"-1"})"},
      {"NaN", "vexo.protocol.settings.KeyValue", R"({"doubleValue":"NaN"})", R"({"double_value":"NaN"})"},
      {"payload members in either naming", "vexo.protocol.Message",
       R"({"payload":{"@type":"type.googleapis.com/vexo.protocol.api.remote_router_connection","service_id":"s"}})",
       R"({"payload":{"@type":"type.googleapis.com/vexo.protocol.api.remote_router_connection","serviceId":"s"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The type is only known by name at run time, so both messages are created from the row's type
    // string and handled through the general message interface.
    auto a = new_message(c.type);
    auto b = new_message(c.type);
    ASSERT_TRUE(from_json(c.a, a.get()).ok());
    ASSERT_TRUE(from_json(c.b, b.get()).ok());
    // NaN never equals itself, so compare the wire forms.
    EXPECT_EQ(to_hex(a->SerializeAsString()), to_hex(b->SerializeAsString()));
    // Two messages that had lost all their content would also compare equal, so equality alone
    // would prove little.
    EXPECT_FALSE(a->SerializeAsString().empty());
  }
  // Equal bytes above only show that both spellings agree. This confirms that the value they agree
  // on really is NaN.
  settings::KeyValue nan;
  ASSERT_TRUE(from_json(R"({"doubleValue":"NaN"})", &nan).ok());
  EXPECT_TRUE(std::isnan(nan.double_value()));
}

// The mapping looks payload types up in the generated pool by the standard type URL.
TEST(EnvelopeJson, PayloadNeedsRegisteredTypeUnderStandardPrefix) {
  // A type URL and raw value to place in the payload, and whether writing the message as JSON must
  // succeed.
  struct payload_case {
    const char* type_url;
    const char* value_hex;
    bool printable;
  };
  const payload_case cases[] = {
      {"type.googleapis.com/vexo.protocol.Result", "08 01", true},
      {"type.googleapis.com/vexo.protocol.NoSuchType", "08 01", false},
      // protobuf 3.21 needs no type for an empty value and writes the "@type" member alone.
      {"type.googleapis.com/vexo.protocol.NoSuchType", "", true},
      // Unlike unpacking, the JSON mapping does not ignore another prefix.
      {"example.com/vexo.protocol.Result", "08 01", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type_url);
    Message message;
    // Sets the URL and value directly instead of calling PackFrom, which could not produce a type
    // name that does not exist.
    message.mutable_payload()->set_type_url(c.type_url);
    message.mutable_payload()->set_value(from_hex(c.value_hex));
    std::string json;
    log_capture quiet;
    EXPECT_EQ(google::protobuf::util::MessageToJsonString(message, &json).ok(), c.printable) << json;
  }
  Message message;
  // Reading is stricter than writing here: an unknown type is refused even when "@type" is the
  // only member, although the same payload with an empty value can be written.
  EXPECT_FALSE(from_json(R"({"payload":{"@type":"type.googleapis.com/vexo.protocol.NoSuchType"}})", &message).ok());
  EXPECT_FALSE(from_json(R"({"payload":{"@type":"example.com/vexo.protocol.Result","code":"SUCCESS"}})", &message).ok());
  ASSERT_TRUE(from_json(R"({"payload":{"@type":"type.googleapis.com/vexo.protocol.Result","code":"SUCCESS"}})", &message).ok());
  Result result;
  // Unpacking shows that the JSON members were turned into the binary form of the named type, not
  // kept as text.
  ASSERT_TRUE(message.payload().UnpackTo(&result));
  EXPECT_EQ(result.code(), Result::SUCCESS);
}

TEST(SettingsSchema, OneofHoldsOneValueAndMissingRecordsReadEmpty) {
  settings::KeyValue value;
  value.set_int_value(5);
  // Setting the string clears the integer, because both belong to one oneof. The integer then
  // reads as 0, not 5, so value_case() must be checked before trusting a getter.
  value.set_string_value("s");
  EXPECT_EQ(value.value_case(), settings::KeyValue::kStringValue);
  EXPECT_EQ(value.int_value(), 0);

  settings::KeyValue empty;
  // Zero bytes are a valid encoding of a message with nothing set, so parsing succeeds and the
  // case has to be read to notice that there is no value.
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(empty.value_case(), settings::KeyValue::VALUE_NOT_SET);

  settings::Event event;
  ASSERT_TRUE(event.ParseFromString(""));
  EXPECT_EQ(event.action(), settings::Event::INVALID);
  // Neither setting is present in the event, yet both getters can be called and give empty
  // records.
  EXPECT_EQ(event.old_setting().key(), "");
  EXPECT_EQ(event.new_setting().value_case(), settings::KeyValue::VALUE_NOT_SET);
}

}  // namespace
}  // namespace vexo::protocol
