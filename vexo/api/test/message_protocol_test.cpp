/*
 * Exercises the JSON and binary protobuf forms of a message in both directions: frames are parsed
 * into envelopes, and envelopes are serialized back to text or bytes. The payload type comes from
 * the route that the verb and path select, so the fixture registers routes and starts a router
 * before each of its tests. Tables of cases pair a frame with the verdict expected of it, and the
 * log sink shows which error line a refusal leaves. Separate tests cover limits that guard the
 * process: nesting depth, output size and the memory a parse may take. One test compares the JSON
 * reader with a reference built on nlohmann and the protocol library.
 */
#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/wrappers.pb.h>

#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "LoggerTestUtil.h"
#include "envelope_chain.h"
#include "peak_memory.h"
#include "payload_prototype.h"
#include "router_fixture.h"
#include "vexo/api/message_protocol.h"
#include "vexo/api/message_protocol_json.h"
#include "vexo/api/message_protocol_protobuf.h"
#include "vexo/protocol/integrations.pb.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/protocol/updates.pb.h"
#include "vexo/protocol/util.pb.h"

namespace vexo::api {
namespace {

using ostrel::util::LoggerMgr;
using ostrel::util::test::GlobalSink;
using protocol::Message;
using protocol::util::StringList;
using router::test::router_scope;
using router::test::test_endpoint;

// A router whose endpoint declares StringList for GET and SET "/typed", Channel for SET
// "/channel", the envelope itself for GET "/envelope" and a list of integrations for GET
// "/integrations"; "/untyped" has no payload type.
class message_protocol_test : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each TEST_F, so the routes are registered and the router
  // started again for every one of them. The tests only parse and serialize; what they need from
  // the routes is the declared payload types, not the succeed() handlers.
  void SetUp() override {
    router::router::register_endpoint(std::make_shared<test_endpoint>("typed", [](test_endpoint& e) {
      e.register_get_set("/typed", router::test::succeed(), std::make_shared<StringList>());
      e.register_set("/channel", router::test::succeed(), std::make_shared<protocol::updates::Channel>());
      // A null prototype declares a route without a payload type. On such a route a payload is
      // refused if it holds something, while in JSON a null, an empty object or a lone "@type"
      // counts as no payload.
      e.register_get("/untyped", router::test::succeed(), nullptr);
      e.register_get("/envelope", router::test::succeed(), std::make_shared<Message>());
      e.register_get("/integrations", router::test::succeed(),
                     std::make_shared<protocol::integrations::Integrations>());
    }));
    scope_->start();
  }

  router_scope scope_;
};

// Nesting far past any sane depth, anywhere in the frame, is refused before anything walks the
// document (a walk of 100,000 levels overflows the thread's stack); strings may hold brackets.
TEST_F(message_protocol_test, json_parse_types_the_payload_by_the_route) {
  // Builds a document of exactly depth containers, alternating arrays and objects, so that both
  // kinds count towards the depth. The closing loop runs backwards over the same parity to match
  // each bracket: nested(3) gives [{"a":[1]}].
  const auto nested = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += i % 2 == 0 ? "[" : "{\"a\":";
    text += "1";
    for (std::size_t i = depth; i > 0; --i) text += (i - 1) % 2 == 0 ? "]" : "}";
    return text;
  };
  const std::size_t deep = 100000;
  // The frame's own object is the first level. With nested(bound) in a member the frame is bound +
  // 1 levels deep and refused, while nested(bound - 1) brings it to exactly bound, which is still
  // read.
  const std::size_t bound = message_protocol_json::max_depth;
  // The number is written out here, while bound follows max_depth: a change of the limit has to be
  // matched in this text too.
  const char* const too_deep = "invalid json (nested deeper than 100 levels)\n";
  struct json_case {
    const char* name;
    std::string text;
    bool ok;
    Message::Verb verb;
    std::string path;
    // An empty string means that no payload may be present after the parse. This also covers a
    // null, an empty object or a lone "@type" on the untyped route, which leave the envelope
    // without a payload.
    std::string payload_values;  // joined StringList values when a payload is expected
    const char* error;           // the Error line on failure
  };
  // Failing cases carry INVALID and empty strings as fillers, which are not compared. An error may
  // be just a part of the line, such as "withheld". For a payload of the wrong shape the log gives
  // its length instead of its text: {"values":7} is 12 bytes, hence "<12 bytes withheld>". Reading
  // stops at the first zero byte, so neither garbage nor deep nesting behind one makes a frame
  // fail.
  const json_case cases[] = {
      {"lower-case verb", R"({"verb": "get", "path": "/routes"})", true, Message::GET, "/routes", "", nullptr},
      {"numeric verb, unknown member", R"({"verb": 2, "path": "/typed", "extra": 1})", true, Message::SET, "/typed", "",
       nullptr},
      {"wrong @type is ignored", R"({"verb":"SET","path":"/typed","payload":{"@type":"x/y.Z","values":["a","b"]}})",
       true, Message::SET, "/typed", "a,b", nullptr},
      // A route without a type has nothing to read a payload by: one that holds something is refused.
      {"payload of an untyped route", R"({"verb":"GET","path":"/untyped","payload":{"values":["a"]}})", false,
       Message::INVALID, "", "", "unexpected payload\n"},
      {"array on an untyped route", R"({"verb":"GET","path":"/untyped","payload":[]})", false, Message::INVALID, "",
       "", "unexpected payload\n"},
      {"text on an untyped route", R"({"verb":"GET","path":"/untyped","payload":""})", false, Message::INVALID, "",
       "", "unexpected payload\n"},
      {"null on an untyped route", R"({"verb":"GET","path":"/untyped","payload":null})", true, Message::GET,
       "/untyped", "", nullptr},
      {"empty payload on an untyped route", R"({"verb":"GET","path":"/untyped","payload":{}})", true, Message::GET,
       "/untyped", "", nullptr},
      {"@type alone on an untyped route", R"({"verb":"GET","path":"/untyped","payload":{"@type":"x/y.Z"}})", true,
       Message::GET, "/untyped", "", nullptr},
      {"text after a zero byte", std::string(R"({"verb":"GET","path":"/typed"})") + '\0' + "garbage", true,
       Message::GET, "/typed", "", nullptr},
      {"not json", "{verb: GET}", false, Message::INVALID, "", "", "invalid json"},
      {"comment", R"({"verb":"GET", /* c */ "path":"/typed"})", false, Message::INVALID, "", "", "invalid json"},
      {"verb INVALID", R"({"verb":"INVALID","path":"/typed"})", false, Message::INVALID, "", "", "invalid message\n"},
      {"no verb", R"({"path":"/typed"})", false, Message::INVALID, "", "", "invalid message\n"},
      {"empty path", R"({"verb":"GET","path":""})", false, Message::INVALID, "", "", "invalid message\n"},
      {"envelope of the wrong shape", R"({"verb":"GET","path":["/typed"]})", false, Message::INVALID, "", "",
       "proto_from_json_string failure (vexo.protocol.Message)\n"},
      {"payload of the wrong shape", R"({"verb":"SET","path":"/typed","payload":{"values":7}})", false,
       Message::INVALID, "", "", "JsonStringToMessage payload failure (vexo.protocol.util.StringList):\n<12 bytes withheld>\n"},
      {"failed payload with a secret", R"({"verb":"set","path":"/channel","payload":{"name":["x"],"password":"hunter2"}})",
       false, Message::INVALID, "", "", "withheld"},
      {"deep arrays", std::string(deep, '[') + std::string(deep, ']'), false, Message::INVALID, "", "", too_deep},
      {"deep arrays, never closed", std::string(deep, '['), false, Message::INVALID, "", "", too_deep},
      {"deep objects", nested(deep), false, Message::INVALID, "", "", too_deep},
      {"deep payload", R"({"verb":"SET","path":"/typed","payload":{"values":)" + nested(deep) + "}}", false,
       Message::INVALID, "", "", too_deep},
      {"deep unknown member", R"({"verb":"GET","path":"/typed","extra":)" + nested(deep) + "}", false,
       Message::INVALID, "", "", too_deep},
      {"one level past the bound", R"({"verb":"GET","path":"/typed","extra":)" + nested(bound) + "}", false,
       Message::INVALID, "", "", too_deep},
      {"at the bound", R"({"verb":"GET","path":"/typed","extra":)" + nested(bound - 1) + "}", true, Message::GET,
       "/typed", "", nullptr},
      {"deep member after a zero byte", std::string(R"({"verb":"GET","path":"/typed"})") + '\0' + nested(deep),
       true, Message::GET, "/typed", "", nullptr},
      {"brackets inside a string",
       R"({"verb":"SET","path":"/typed","payload":{"values":[")" + std::string(deep, '[') + R"("]}})", true,
       Message::SET, "/typed", std::string(deep, '['), nullptr},
  };
  for (const json_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own sink, so that an error line left by an earlier case cannot satisfy the
    // search of a later one.
    GlobalSink log("api");
    Message message;
    message_protocol_json json;
    // An ASSERT leaves the test at the first wrong verdict. The checks below rely on it: c.error
    // is null for accepted cases and must not be searched for.
    ASSERT_EQ(json.parse(c.text, message), c.ok);
    if (c.ok) {
      EXPECT_EQ(message.verb(), c.verb);
      EXPECT_EQ(message.path(), c.path);
      EXPECT_EQ(message.msg_id(), "");
      if (c.payload_values.empty()) {
        EXPECT_FALSE(message.has_payload());
      } else {
        // The type URL is the route's, even where the client wrote another "@type" into the
        // payload: "x/y.Z" is replaced, not looked up.
        EXPECT_EQ(message.payload().type_url(), "type.googleapis.com/vexo.protocol.util.StringList");
        StringList values;
        ASSERT_TRUE(message.payload().UnpackTo(&values));
        std::string joined;
        for (const std::string& v : values.values()) joined += (joined.empty() ? "" : ",") + v;
        EXPECT_EQ(joined, c.payload_values);
      }
    } else {
      // The expected text need only be part of one Error record, since a refusal may log more than
      // that line. The search does not stop at a match, because every record must also be checked
      // for the password.
      bool found = false;
      for (const auto& record : log.Written()) {
        if (record.level == LoggerMgr::Error && record.message.find(c.error) != std::string::npos) found = true;
        // The channel's password never reaches the log.
        EXPECT_EQ(record.message.find("hunter2"), std::string::npos);
      }
      EXPECT_TRUE(found) << c.error;
    }
  }
}

// How the JSON form was read before requests were walked through reflection, kept as the
// reference: envelope and payload written out apart and read by the protocol library (a payload
// on a route without a type is refused unless empty).
bool read_by_the_library(const message_protocol& protocol, const std::string& text, Message& message) {
  nlohmann::json document;
  try {
    // Passing c_str() ends the text at its first zero byte, as the reader under test does. Passing
    // the string itself would bring the bytes behind it into the parse.
    document = nlohmann::json::parse(text.c_str());
  } catch (const std::exception&) {
    return false;
  }
  std::string payload_text;
  // The payload is taken out before the envelope is read, because the library would read it as an
  // Any and resolve its "@type". Here the route decides the type instead, so "@type" is dropped
  // and the rest is kept as text for the second read.
  if (document.is_object() && document.contains("payload")) {
    nlohmann::json payload = document["payload"];
    if (payload.is_object()) payload.erase("@type");
    payload_text = payload.dump();
    document.erase("payload");
  }
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  // Verb names in the envelope match in any case, so "get" reads as GET. The option is switched
  // off again before the payload is read, where enum names have to match exactly.
  options.case_insensitive_enum_parsing = true;
  if (!google::protobuf::util::JsonStringToMessage(document.dump(), &message, options).ok()) return false;
  if (!protocol.is_named(message.verb()) || message.path().empty()) return false;
  // The prototype can be asked for only now, since it depends on the verb and path just read. The
  // caller owns the returned message, which is filled from the payload text and then packed into
  // the envelope.
  const std::unique_ptr<google::protobuf::Message> prototype = route_payload_prototype(message);
  // Without a type to read it by, a payload that holds something is refused.
  if (!prototype) return payload_text.empty() || payload_text == "null" || payload_text == "{}";
  // An absent payload on a typed route is accepted and leaves the envelope without one. It must
  // not go on to the library, for which an empty text is not valid JSON.
  if (payload_text.empty()) return true;
  options.case_insensitive_enum_parsing = false;
  if (!google::protobuf::util::JsonStringToMessage(payload_text, prototype.get(), options).ok()) return false;
  message.mutable_payload()->PackFrom(*prototype);
  return true;
}

// Envelopes and payloads of every shape are accepted and refused as the library reads them,
// and accepted ones read as the same message.
TEST_F(message_protocol_test, json_parse_reads_as_the_protocol_library_does) {
  // The values cross the borders where two readers could differ: 2147483648 is one past the
  // largest int32, "1e2" is a whole number in exponent form, and one object gives the same field
  // under both its spellings. All 33 are put into 9 members under 3 paths, which makes 891 frames.
  const std::vector<std::string> values = {
      "null", "true", "1", "-3", "2147483648", "1.5", "1e2", "\"\"", "\"SET\"", "\"set\"", "\"Get\"", "\"2\"",
      "\"INVALID_ARG\"", "\"/typed\"", "\"/channel\"", "\"/untyped\"", "\"\\u00e9\\u0000\"", "[]", "[\"a\"]",
      "[\"a\", 1]", "[null]", "{}", R"({"code": "CANCELLED", "what": "w"})", R"({"code": -4})", R"({"code": 99})",
      R"({"values": ["a", "b"]})", R"({"@type": "x/y.Z", "values": ["c"]})", R"({"values": "a"})",
      R"({"name": "n", "password": "p", "pipelineHost": "h"})", R"({"pipeline_host": "h", "pipelineHost": "i"})",
      R"({"name": 1})", R"({"unknown": {"deep": [[{}]]}})", R"({"": 1})"};
  std::vector<std::string> frames;
  for (const char* path : {R"("/typed")", R"("/channel")", R"("/untyped")"}) {
    for (const std::string& value : values) {
      for (const char* member : {"verb", "path", "msgId", "msg_id", "origin", "result", "payload", "extra", "@type"}) {
        std::string frame = std::string(R"({"verb": "SET", "path": )") + path;
        // For these two members the frame names the member twice, as in {"verb": "SET", "path":
        // "/typed", "verb": "set"}. The reader under test must therefore settle repeated keys as
        // nlohmann does, which keeps the last. The path of the outer loop is not used here.
        if (std::string(member) == "verb" || std::string(member) == "path") frame = R"({"verb": "SET", "path": "/typed")";
        frames.push_back(frame + ", \"" + member + "\": " + value + "}");
      }
    }
  }
  for (const std::string& frame : frames) {
    SCOPED_TRACE(frame);
    GlobalSink log("api");
    message_protocol_json json;
    Message ours;
    Message library;
    const bool read = json.parse(frame, ours);
    ASSERT_EQ(read, read_by_the_library(json, frame, library));
    // Messages are compared only after both sides accept. The reference may already have filled
    // its envelope by the time it refuses the payload, so the contents after a refusal mean
    // nothing.
    if (read) {
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(ours, library)) << ours.DebugString();
    }
  }
}

TEST_F(message_protocol_test, json_serialize_prints_defaults_and_refuses_unnamed_verbs) {
  message_protocol_json json;
  Message greeting = router::test::make_message(Message::OPTIONS, "/");
  // SIZE_MAX asks for the text without a limit. The result is compared as parsed JSON, so member
  // order and spacing are free; empty strings must be printed, while the unset result and payload
  // must not appear.
  const std::string text = json.serialize(greeting, SIZE_MAX);
  const nlohmann::json printed = nlohmann::json::parse(text);
  EXPECT_EQ(printed, nlohmann::json::parse(R"({"msgId": "", "verb": "OPTIONS", "path": "/", "origin": ""})"));
  EXPECT_NE(text.find('\n'), std::string::npos);

  // An empty path and a verb without a name (9, where the named ones run from 1 to 7) are each
  // refused on their own. The caller sees this as an empty string, together with exactly one log
  // line.
  for (const Message& bad : {router::test::make_message(Message::GET, ""),
                             router::test::make_message(static_cast<Message::Verb>(9), "/typed")}) {
    GlobalSink log("api");
    EXPECT_EQ(json.serialize(bad, SIZE_MAX), "");
    ASSERT_EQ(log.Written().size(), 1u);
    EXPECT_EQ(log.Written()[0].message, "invalid message\n");
  }
}

// A payload the writer refuses, or a text past the size asked for: no text, and an error line
// (the server then sends the message without its payload, or fails the request).
TEST_F(message_protocol_test, serialize_refuses_what_cannot_be_written_within_its_size) {
  StringList values;
  values.add_values("v");
  // The writer has to resolve a payload's type in order to print its fields, and this URL names no
  // known type.
  google::protobuf::Any unknown;
  unknown.set_type_url("type.googleapis.com/no.such.Type");
  unknown.set_value("\n\001a");
  google::protobuf::Any other_prefix;
  // Here the type itself is known and only the prefix differs from type.googleapis.com/. That
  // alone is enough for the JSON writer to refuse it.
  other_prefix.PackFrom(values, "example.com/");
  google::protobuf::Any listed;
  listed.PackFrom(values);
  Message reply = router::test::make_message(Message::GET, "/typed");
  reply.set_msg_id("m");
  reply.mutable_result()->set_code(protocol::Result::SUCCESS);
  *reply.mutable_payload() = listed;
  // The size limit is inclusive: a limit of whole succeeds at the end of the test, while whole - 1
  // fails in the table. The length holds only for this exact reply, which is why the listed
  // payload is put back before the last checks.
  const std::size_t whole = message_protocol_json().serialize(reply, SIZE_MAX).size();
  const struct {
    const char* what;
    google::protobuf::Any payload;
    std::size_t size;
  } cases[] = {{"an unknown type", unknown, SIZE_MAX},
               {"another prefix", other_prefix, SIZE_MAX},
               {"a byte past the size", listed, whole - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    *reply.mutable_payload() = c.payload;
    GlobalSink log("api");
    EXPECT_EQ(message_protocol_json().serialize(reply, c.size), "");
    ASSERT_EQ(log.Written().size(), 1u);
    EXPECT_EQ(log.Written()[0].level, LoggerMgr::Error);
    // One line serves both causes, a payload that cannot be written and a text that is too long,
    // so it names the payload type as well as the limit.
    EXPECT_EQ(log.Written()[0].message, "GET /typed: cannot be written as JSON (its payload " +
                                            c.payload.type_url() + "), or not within " + std::to_string(c.size) +
                                            " bytes\n");
  }
  *reply.mutable_payload() = listed;
  EXPECT_EQ(message_protocol_json().serialize(reply, whole).size(), whole);
  message_protocol_protobuf binary;
  // The binary writer keeps the same inclusive limit: ByteSizeLong() bytes are enough, and one
  // less gives an empty string.
  EXPECT_EQ(binary.serialize(reply, reply.ByteSizeLong()), reply.SerializeAsString());
  EXPECT_EQ(binary.serialize(reply, reply.ByteSizeLong() - 1), "");
}

// A client's payload whose Any values cannot be written is refused as it is read, in either
// form: messages nested past 64 levels counted across its payloads (the envelope's payload is
// the first level), or an Any that does not resolve and read as the writer reads it.
TEST_F(message_protocol_test, payloads_whose_any_values_nest_too_deep_or_do_not_read_are_refused) {
  // Returns the bytes of an envelope that packs inner under the given prefix. Those bytes become
  // the value of the frame's own payload, so inner sits at the second level, below the payload
  // whose type the route checks.
  const auto holding = [](const google::protobuf::Message& inner, const std::string& prefix) {
    Message envelope = router::test::make_message(Message::GET, "/inner");
    envelope.mutable_payload()->PackFrom(inner, prefix);
    return envelope.SerializeAsString();
  };
  google::protobuf::BoolValue flag;
  flag.set_value(true);
  google::protobuf::Timestamp time;
  time.set_seconds(1);
  google::protobuf::Any untyped;
  // The type cannot be resolved, but with no value there is nothing to read by it, so the binary
  // reader accepts the Any. The JSON writer's test gives the same type a value and expects a
  // refusal.
  untyped.set_type_url("type.googleapis.com/no.such.Type");
  Message holds_untyped;
  *holds_untyped.mutable_payload() = untyped;
  StringList values;
  values.add_values("v");
  const struct {
    const char* what;
    std::string payload;  // a vexo.protocol.Message
    bool ok;
  } cases[] = {
      {"63 envelopes", test::envelope_chain(63, "bottom"), true},
      {"64 envelopes", test::envelope_chain(64, "bottom"), false},
      {"20,000 envelopes", test::envelope_chain(20000, "bottom"), false},
      {"an audio payload that does not read", test::envelope_of_unreadable_audio(), false},
      {"a list under another prefix", holding(values, "example.com/"), false},
      {"a list", holding(values, "type.googleapis.com/"), true},
      {"a wrapper", holding(flag, "type.googleapis.com/"), true},
      {"a timestamp", holding(time, "type.googleapis.com/"), false},
      {"an unknown type without a value", holds_untyped.SerializeAsString(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Message frame = router::test::make_message(Message::GET, "/envelope");
    frame.mutable_payload()->set_type_url(test::envelope_type_url);
    // The bytes are set directly instead of packed from a message, so that chains and unreadable
    // values reach the parser unchanged. An accepted payload must come back byte for byte.
    frame.mutable_payload()->set_value(c.payload);
    Message message;
    EXPECT_EQ(message_protocol_protobuf().parse(frame.SerializeAsString(), message), c.ok);
    if (c.ok) {
      EXPECT_EQ(message.payload().value(), c.payload);
    }
  }
  // The same in JSON, whose reader resolves every "@type" itself.
  const auto json_chain = [](int levels, const std::string& inner) {
    // Wraps inner from the inside out, one envelope per turn, and then adds the frame. With 63
    // turns the outermost envelope is level 1 and the innermost is level 63, which puts the list
    // at level 64, the last one allowed. One more envelope pushes the list to level 65.
    std::string text = inner;
    for (int level = 0; level < levels; ++level) {
      text = R"({"@type": "type.googleapis.com/vexo.protocol.Message", "path": "/level", "payload": )" + text + "}";
    }
    return R"({"verb": "GET", "path": "/envelope", "payload": )" + text + "}";
  };
  const std::string list = R"({"@type": "type.googleapis.com/vexo.protocol.util.StringList", "values": ["v"]})";
  const struct {
    const char* what;
    std::string frame;
    bool ok;
  } json_cases[] = {
      {"63 envelopes", json_chain(63, list), true},
      {"64 envelopes", json_chain(64, list), false},
      {"a wrapper", json_chain(1, R"({"@type": "type.googleapis.com/google.protobuf.BoolValue", "value": true})"), true},
      {"a timestamp",
       json_chain(1, R"({"@type": "type.googleapis.com/google.protobuf.Timestamp", "value": "1970-01-01T00:00:01Z"})"),
       false},
  };
  for (const auto& c : json_cases) {
    SCOPED_TRACE(c.what);
    GlobalSink log("api");
    Message message;
    EXPECT_EQ(message_protocol_json().parse(c.frame, message), c.ok);
    if (!c.ok) {
      // Too much nesting and an Any that cannot be read share one error line, so the same text is
      // expected for the chain and for the timestamp.
      ASSERT_EQ(log.Written().size(), 1u);
      EXPECT_EQ(log.Written()[0].message,
                "payload (vexo.protocol.Message) nests messages deeper than 64 levels, or holds an Any that cannot "
                "be read\n");
    }
  }
}

// Reserving the full length first makes a large frame with one allocation. In JSON the items end
// in a comma, so callers add a last item without one: 690,000 times "{}," and then "{}" is 690,001
// objects.
std::string repeated(const std::string& item, std::size_t count) {
  std::string text;
  text.reserve(item.size() * count);
  for (std::size_t n = 0; n < count; ++n) text += item;
  return text;
}

// A payload is priced before anything is made of it: a crowd of tiny items (a million empty
// entries are 2 bytes each on the wire and "{}," in JSON, but a hundred bytes and more each as
// objects) is refused at a small multiple of its frame's size in either form, whether the route
// reads it or the envelope skips it; a frame as large of long strings is read.
TEST_F(message_protocol_test, payloads_are_priced_before_they_are_read) {
  // The tail is added after the serialized envelope. Protobuf has no end mark, so the parser reads
  // those bytes as further fields of the same message.
  const auto binary = [](const std::string& path, const std::string& type_url, const std::string& value,
                         const std::string& tail = "") {
    Message message = router::test::make_message(Message::GET, path);
    message.mutable_payload()->set_type_url(type_url);
    message.mutable_payload()->set_value(value);
    return message.SerializeAsString() + tail;
  };
  const std::string integrations = "type.googleapis.com/vexo.protocol.integrations.Integrations";
  const std::string list = "type.googleapis.com/vexo.protocol.util.StringList";
  // A StringList written by hand: 0x0a is field 1 with a length, and the next four bytes are that
  // length as a varint, 1 << 21 = 2,097,152, equal to 2 << 20. If the string's size changes, these
  // length bytes must change with it.
  const std::string long_string = std::string("\x0a\x80\x80\x80\x01", 5) + std::string(2 << 20, 's');
  const struct {
    const char* what;
    bool json;
    std::string frame;
    bool ok;
  } cases[] = {
      {"a million empty integrations", false, binary("/integrations", integrations, repeated(std::string("\x0a\x00", 2), 1000000)), false},
      {"a million empty strings", false, binary("/typed", list, repeated(std::string("\x0a\x00", 2), 1000000)), false},
      // Field 15 is no field of the envelope: each group is kept as an unknown field.
      {"a million unknown groups in the envelope", false, binary("/typed", list, "", repeated("\x7b\x7c", 1000000)), false},
      {"a 2 MB string", false, binary("/typed", list, long_string), true},
      {"690,000 empty integrations", true,
       R"({"verb": "GET", "path": "/integrations", "payload": {"integrations": [)" + repeated("{},", 690000) + "{}]}}",
       false},
      {"690,000 empty objects in a member the envelope skips", true,
       R"({"verb": "GET", "path": "/typed", "extra": [)" + repeated("{},", 690000) + "{}]}", false},
      {"500,000 short strings", true,
       R"({"verb": "GET", "path": "/typed", "payload": {"values": [)" + repeated("\"ab\",", 500000) + "\"ab\"]}}",
       false},
      {"a 2 MB string", true, R"({"verb": "GET", "path": "/typed", "payload": {"values": [")" + std::string(2 << 20, 's') + "\"]}}",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.json ? " in JSON" : " in binary"));
    GlobalSink log("api");
    // Starts as the wrong answer, so the check below fails unless the measured call really sets
    // it.
    bool ok = !c.ok;
    // The frame exists before the measurement, and the parsed message lives and dies inside it, so
    // the growth is what the parse itself needs at its peak.
    const std::size_t growth = test::resident_peak_growth([&] {
      Message message;
      ok = c.json ? message_protocol_json().parse(c.frame, message) : message_protocol_protobuf().parse(c.frame, message);
    });
    EXPECT_EQ(ok, c.ok);
    // A million entries of 2 bytes make a frame of about 2 MB, so the growth must stay under
    // roughly 24 MB. Making the objects first, at a hundred bytes or more each, would take over
    // 100 MB. Where memory cannot be measured, only the verdict is checked.
    if (test::memory_measured()) {
      // Before: 330 times the frame's size for the million empty entries.
      EXPECT_LT(growth, 12 * c.frame.size());
    }
  }
}

// One byte that is not UTF-8 at the bottom of a deep chain of messages, in a payload's payload:
// the reader mends it in one buffer, not in a copy of the chain at each level, and a chain deeper
// than the levels left is refused before anything is mended.
TEST_F(message_protocol_test, a_string_to_mend_below_a_deep_chain_costs_a_small_multiple_of_its_size) {
  // Exactly one byte, in the middle of 2 MiB, is not valid UTF-8, since 0xff never occurs in it.
  // The string is this large so that one extra copy per level would far exceed the bound of six
  // times the frame, about 12 MiB.
  std::string bottom(2 << 20, 'b');
  bottom[1 << 20] = '\xff';
  // The two depths lie on either side of the limit: 60 is accepted with its string mended, and 99
  // is refused. The memory bound applies to both, so a refusal may not be costly either.
  for (const std::size_t levels : {std::size_t{60}, std::size_t{99}}) {
    SCOPED_TRACE(std::to_string(levels) + " levels");
    Message inner = router::test::make_message(Message::GET, "/inner");
    inner.mutable_payload()->set_type_url("type.googleapis.com/" +
                                          protocol::integrations::Integration::Action::Parameter::descriptor()->full_name());
    inner.mutable_payload()->set_value(test::parameter_chain(levels, bottom));
    Message frame = router::test::make_message(Message::GET, "/envelope");
    frame.mutable_payload()->PackFrom(inner);
    const std::string bytes = frame.SerializeAsString();
    frame.Clear();
    inner.Clear();
    bool ok = false;
    const std::size_t growth = test::resident_peak_growth([&] {
      Message message;
      ok = message_protocol_protobuf().parse(bytes, message);
    });
    // The payload's payload starts at level 2: 62 levels more at most.
    EXPECT_EQ(ok, levels <= 63);
    if (test::memory_measured()) {
      // Before: 200 MiB at 99 levels, a copy of the chain's rest at each.
      EXPECT_LT(growth, 6 * bytes.size());
    }
  }
}

TEST_F(message_protocol_test, protobuf_parse_checks_the_payload_type) {
  StringList values;
  values.add_values("v");
  protocol::updates::Channel channel;
  channel.set_name("beta");

  // Without a payload the prefix is unused and the envelope has no payload field at all, which
  // differs from an empty payload.
  const auto with = [](Message::Verb verb, const std::string& path, const google::protobuf::Message* payload,
                       const char* prefix) {
    Message message = router::test::make_message(verb, path);
    if (payload != nullptr) message.mutable_payload()->PackFrom(*payload, prefix);
    return message.SerializeAsString();
  };
  Message deep = router::test::make_message(Message::SET, "/typed");
  // The type is the one the route declares, so it is not the type that gets this frame refused.
  // The value is 100,000 times 0x7b, the start of a group in field 15 (15 * 8 + 3 = 123), each
  // opened inside the one before and none closed.
  deep.mutable_payload()->set_type_url("type.googleapis.com/vexo.protocol.util.StringList");
  deep.mutable_payload()->set_value(std::string(100000, '\x7b'));
  const std::string deep_payload = deep.SerializeAsString();
  struct binary_case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // A path without a route still parses when there is no payload, so "/nowhere" is accepted. The
  // route's type is compared without its prefix: "example.com/x/" passes here, and the loop below
  // expects the URL rewritten to type.googleapis.com/. Payloads nested inside a payload get no
  // such leniency, as the previous tests show for "example.com/".
  const binary_case cases[] = {
      {"no payload", with(Message::GET, "/nowhere", nullptr, ""), true},
      {"route's type", with(Message::SET, "/typed", &values, "type.googleapis.com/"), true},
      {"route's type under another prefix", with(Message::SET, "/typed", &values, "example.com/x/"), true},
      {"another type", with(Message::SET, "/typed", &channel, "type.googleapis.com/"), false},
      {"untyped route", with(Message::GET, "/untyped", &values, "type.googleapis.com/"), false},
      {"not protobuf", std::string("\xff\xff\xff", 3), false},
      // Unknown groups nested far past the protocol library's own bound of 100.
      {"deep unknown groups", with(Message::GET, "/nowhere", nullptr, "") + std::string(100000, '\x7b'), false},
      {"deep unknown groups in the payload", deep_payload, false},
  };
  for (const binary_case& c : cases) {
    SCOPED_TRACE(c.name);
    Message message;
    message_protocol_protobuf binary;
    ASSERT_EQ(binary.parse(c.bytes, message), c.ok);
    if (c.ok && message.has_payload()) {
      EXPECT_EQ(message.payload().type_url(), "type.googleapis.com/vexo.protocol.util.StringList");
    }
  }
  message_protocol_protobuf binary;
  Message greeting = router::test::make_message(Message::OPTIONS, "/");
  EXPECT_EQ(binary.serialize(greeting, SIZE_MAX), greeting.SerializeAsString());
}

TEST(message_protocol, factory_and_verb_names) {
  EXPECT_TRUE(make_message_protocol("protobuf")->is_binary());
  // Only the exact name "protobuf" selects the binary form. Every other name tried here, be it
  // empty, in another case or with a space at its end, falls back to JSON and is not an error.
  for (const char* other : {"json", "", "Protobuf", "protobuf "}) {
    SCOPED_TRACE(other);
    EXPECT_TRUE(make_message_protocol(other)->is_text());
    EXPECT_FALSE(make_message_protocol(other)->is_binary());
  }
  const std::shared_ptr<message_protocol> protocol = make_message_protocol("json");
  // Each call makes a new object, so protocols are not shared between callers.
  EXPECT_NE(protocol, make_message_protocol("json"));
  // Zero is a value of the enum but counts as unnamed, just like 8 and -1, which lie outside the
  // named range of 1 to 7.
  const std::pair<std::int32_t, const char*> names[] = {{0, "invalid"}, {1, "GET"}, {2, "SET"},
                                                        {3, "BROADCAST"}, {4, "REMOVE"}, {5, "SUBSCRIBE"},
                                                        {6, "UNSUBSCRIBE"}, {7, "OPTIONS"}, {8, "invalid"},
                                                        {-1, "invalid"}};
  for (const auto& [verb, name] : names) EXPECT_EQ(protocol->verb_to_string(verb), name);
}

}  // namespace
}  // namespace vexo::api
