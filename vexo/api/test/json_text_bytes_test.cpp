// The API's JSON text byte for byte, as clients have always received it: the layout of nested and
// empty objects and lists, every kind of escape, invalid UTF-8 replaced, non-ASCII kept, 64-bit
// integers as strings, float and double digits, null, enums, bytes, maps, Any and wrappers in it,
// and the messages refused. Kinds of field the schema does not use yet come from a small file of
// test types built at run time.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>

#include <memory>
#include <string>

#include "json_text.h"

namespace vexo::api {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::Message;

// A file descriptor in text format, which probe_types parses and builds, so its parts must satisfy
// the descriptor pool as protoc's output would. A map is a repeated field of a nested type marked
// map_entry, with key as field 1, value as field 2 and the field's name in camel case plus
// "Entry": by_number needs ByNumberEntry. An optional proto3 field needs a oneof of its own, here
// _maybe. The proto3 syntax makes Colour an open enum, whose first value must be 0 and which can
// hold the unlisted 7 used below. The dependency on struct.proto is what lets NullValue resolve.
const char probe_file[] = R"(
  name: "json_text_probe.proto" package: "probe" syntax: "proto3"
  dependency: "google/protobuf/struct.proto"
  message_type {
    name: "Numbers"
    field { name: "i32" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
    field { name: "s32" number: 2 label: LABEL_OPTIONAL type: TYPE_SINT32 }
    field { name: "u32" number: 3 label: LABEL_OPTIONAL type: TYPE_UINT32 }
    field { name: "i64" number: 4 label: LABEL_OPTIONAL type: TYPE_INT64 }
    field { name: "f64" number: 5 label: LABEL_OPTIONAL type: TYPE_FIXED64 }
    field { name: "floats" number: 6 label: LABEL_REPEATED type: TYPE_FLOAT }
    field { name: "doubles" number: 7 label: LABEL_REPEATED type: TYPE_DOUBLE }
  }
  message_type {
    name: "Others"
    field { name: "flag" number: 1 label: LABEL_OPTIONAL type: TYPE_BOOL }
    field { name: "colour" number: 2 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: ".probe.Colour" }
    field { name: "colours" number: 3 label: LABEL_REPEATED type: TYPE_ENUM type_name: ".probe.Colour" }
    field { name: "nothing" number: 4 label: LABEL_OPTIONAL type: TYPE_ENUM
            type_name: ".google.protobuf.NullValue" }
    field { name: "raw_data" number: 5 label: LABEL_REPEATED type: TYPE_BYTES }
  }
  message_type {
    name: "Tree"
    field { name: "child" number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".probe.Tree" }
    field { name: "children" number: 2 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".probe.Tree" }
    field { name: "empty" number: 3 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".probe.Empty" }
    field { name: "name" number: 4 label: LABEL_OPTIONAL type: TYPE_STRING oneof_index: 0 }
    field { name: "branch" number: 5 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".probe.Tree"
            oneof_index: 0 }
    oneof_decl { name: "choice" }
  }
  message_type {
    name: "Maps"
    field { name: "by_number" number: 1 label: LABEL_REPEATED type: TYPE_MESSAGE
            type_name: ".probe.Maps.ByNumberEntry" }
    field { name: "by_flag" number: 2 label: LABEL_REPEATED type: TYPE_MESSAGE
            type_name: ".probe.Maps.ByFlagEntry" }
    field { name: "by_name" number: 3 label: LABEL_REPEATED type: TYPE_MESSAGE
            type_name: ".probe.Maps.ByNameEntry" }
    nested_type {
      name: "ByNumberEntry" options { map_entry: true }
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_INT64 }
      field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_UINT32 }
    }
    nested_type {
      name: "ByFlagEntry" options { map_entry: true }
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_BOOL }
      field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".probe.Tree" }
    }
    nested_type {
      name: "ByNameEntry" options { map_entry: true }
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
      field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING }
    }
  }
  message_type { name: "Empty" }
  message_type {
    name: "Presence"
    field { name: "maybe" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 oneof_index: 0
            proto3_optional: true }
    oneof_decl { name: "_maybe" }
  }
  enum_type { name: "Colour" value { name: "NONE" number: 0 } value { name: "RED" number: 1 } }
)";

// The probe types beside the schema's own, which resolve to their generated classes.
class probe_types {
 public:
  // The pool is laid over the generated one: a name or dependency it lacks is looked up there, so
  // one lookup by name serves both vexo.protocol and probe types, and building the probe file adds
  // nothing to the generated pool.
  probe_types() : pool_(google::protobuf::DescriptorPool::generated_pool()), factory_(&pool_) {
    google::protobuf::FileDescriptorProto file;
    // EXPECT rather than ASSERT, because gtest's fatal assertions return from the function and
    // cannot be used in a constructor. After a failure here the construction goes on, and make()
    // then reports each probe type it cannot find.
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(probe_file, &file));
    // BuildFile checks the whole file (type names, map entries, oneofs, the dependency) and
    // returns null if any part is wrong. None of the probe types can then be found, while the
    // schema's own types still can.
    EXPECT_NE(pool_.BuildFile(file), nullptr);
    // Off by default. With it, a descriptor that comes from the generated pool gets its compiled
    // class, and only the probe types get dynamic messages. Without it the schema's messages would
    // be dynamic too, and the cases would no longer run on the classes the schema is compiled to.
    factory_.SetDelegateToGeneratedFactory(true);
  }

  // Gives a new message of the named type, filled from text format, which the caller owns. An
  // unknown type records a failure and gives null. Text that does not parse also records a
  // failure, but the message is still returned, perhaps partly filled, so a null check alone does
  // not show that the text was read.
  std::unique_ptr<Message> make(const std::string& type, const std::string& text) {
    // The full name without a leading dot, as in probe.Tree; the dotted form .probe.Tree belongs
    // to type_name inside the descriptor file.
    const Descriptor* descriptor = pool_.FindMessageTypeByName(type);
    EXPECT_NE(descriptor, nullptr) << type;
    // EXPECT_NE does not stop the function, and GetPrototype needs a real descriptor, so the null
    // case has to leave here.
    if (descriptor == nullptr) return nullptr;
    // The prototype stays the property of its factory and is shared by all messages of the type;
    // New() makes the separate, mutable copy that the unique_ptr owns.
    std::unique_ptr<Message> message(factory_.GetPrototype(descriptor)->New());
    // The parser also expands the bracketed form of an Any: [type.googleapis.com/...] { ... } is
    // read as the named type, then serialized into the Any's value. Cases that need an unknown
    // type or a value that does not read set type_url and value directly instead, since the
    // bracketed form needs a type it can find.
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, message.get())) << text;
    return message;
  }

 private:
  // Must stay declared before factory_: members are built in this order and destroyed in reverse,
  // so the factory never outlives the pool it points to.
  google::protobuf::DescriptorPool pool_;
  // Owns the prototypes and layouts of the probe messages, so each message made from it must be
  // destroyed before this object is.
  google::protobuf::DynamicMessageFactory factory_;
};

struct exact_case {
  const char* what;
  const char* type;
  const char* text;  // the message in text format
  // The whole expected text, with one space of indent per level and no line break at the end. An
  // empty string means that json_text must refuse the message.
  const char* json;
};

// Two layers of escapes meet here. In the raw literals a backslash reaches the text format parser,
// so \377 becomes one byte there; in the expected strings the compiler reads it, so "\\n" is the
// two characters of a JSON escape and "\n" a line break. Numbers print in the fewest digits that
// give the same value back in their own type: the float 16777217 cannot be held (2^24 + 1), is
// stored as 2^24 and prints as 16777216.0. Bytes print as base64: 00 ff gives AP8=. Unset messages
// are left out, but unset plain fields, lists and maps are printed.
const exact_case cases[] = {
    {"an empty envelope", "vexo.protocol.Message", "",
     "{\n"
     " \"msgId\": \"\",\n"
     " \"verb\": \"INVALID\",\n"
     " \"path\": \"\",\n"
     " \"origin\": \"\"\n"
     "}"},
    {"a reply with its result and a list payload", "vexo.protocol.Message",
     R"(msg_id: "7" verb: SET path: "/test/echo" result { code: SUCCESS }
        payload { [type.googleapis.com/vexo.protocol.util.StringList] { values: "a" values: "b" } })",
     "{\n"
     " \"msgId\": \"7\",\n"
     " \"verb\": \"SET\",\n"
     " \"path\": \"/test/echo\",\n"
     " \"origin\": \"\",\n"
     " \"result\": {\n"
     "  \"code\": \"SUCCESS\",\n"
     "  \"what\": \"\"\n"
     " },\n"
     " \"payload\": {\n"
     "  \"@type\": \"type.googleapis.com/vexo.protocol.util.StringList\",\n"
     "  \"values\": [\n"
     "   \"a\",\n"
     "   \"b\"\n"
     "  ]\n"
     " }\n"
     "}"},
    {"an Any of an empty list: its type alone", "vexo.protocol.Message",
     R"(verb: GET result { code: NOT_FOUND what: "no" } payload { [type.googleapis.com/vexo.protocol.util.StringList] {} })",
     "{\n"
     " \"msgId\": \"\",\n"
     " \"verb\": \"GET\",\n"
     " \"path\": \"\",\n"
     " \"origin\": \"\",\n"
     " \"result\": {\n"
     "  \"code\": \"NOT_FOUND\",\n"
     "  \"what\": \"no\"\n"
     " },\n"
     " \"payload\": {\n"
     "  \"@type\": \"type.googleapis.com/vexo.protocol.util.StringList\"\n"
     " }\n"
     "}"},
    {"every escape", "vexo.protocol.util.StringList",
     R"(values: "\" \\ / \b \f \n \r \t" values: "\000\001\037\177 \033" values: "")",
     "{\n"
     " \"values\": [\n"
     "  \"\\\" \\\\ / \\b \\f \\n \\r \\t\",\n"
     "  \"\\u0000\\u0001\\u001f\177 \\u001b\",\n"
     "  \"\"\n"
     " ]\n"
     "}"},
    {"non-ASCII kept", "vexo.protocol.util.StringList", R"(values: "é € 😀 \357\277\276 \302\200")",
     "{\n"
     " \"values\": [\n"
     "  \"é € 😀 \357\277\276 \302\200\"\n"
     " ]\n"
     "}"},
    {"invalid UTF-8 replaced", "vexo.protocol.util.StringList",
     R"(values: "a\377b" values: "\303" values: "trail \342\202" values: "\355\240\200" values: "\300\257"
        values: "\364\220\200\200" values: "é\200é\t")",
     "{\n"
     " \"values\": [\n"
     "  \"a\357\277\275b\",\n"
     "  \"\357\277\275\",\n"
     "  \"trail \357\277\275\",\n"
     "  \"\357\277\275\357\277\275\357\277\275\",\n"
     "  \"\357\277\275\357\277\275\",\n"
     "  \"\357\277\275\357\277\275\357\277\275\357\277\275\",\n"
     "  \"é\357\277\275é\\t\"\n"
     " ]\n"
     "}"},
    {"integers at their limits", "probe.Numbers",
     "i32: -2147483648 s32: -1 u32: 4294967295 i64: -9223372036854775808 f64: 18446744073709551615",
     "{\n"
     " \"i32\": -2147483648,\n"
     " \"s32\": -1,\n"
     " \"u32\": 4294967295,\n"
     " \"i64\": \"-9223372036854775808\",\n"
     " \"f64\": \"18446744073709551615\",\n"
     " \"floats\": [],\n"
     " \"doubles\": []\n"
     "}"},
    {"numbers at zero, empty lists", "probe.Numbers", "",
     "{\n"
     " \"i32\": 0,\n"
     " \"s32\": 0,\n"
     " \"u32\": 0,\n"
     " \"i64\": \"0\",\n"
     " \"f64\": \"0\",\n"
     " \"floats\": [],\n"
     " \"doubles\": []\n"
     "}"},
    {"floats", "probe.Numbers",
     "floats: [0.1, 1.2345679, -0, 3e38, 16777217, 1e-45, 100, inf, -inf, nan]",
     "{\n"
     " \"i32\": 0,\n"
     " \"s32\": 0,\n"
     " \"u32\": 0,\n"
     " \"i64\": \"0\",\n"
     " \"f64\": \"0\",\n"
     " \"floats\": [\n"
     "  0.1,\n"
     "  1.2345679,\n"
     "  -0.0,\n"
     "  3e+38,\n"
     "  16777216.0,\n"
     "  1e-45,\n"
     "  100.0,\n"
     "  \"Infinity\",\n"
     "  \"-Infinity\",\n"
     "  \"NaN\"\n"
     " ],\n"
     " \"doubles\": []\n"
     "}"},
    {"doubles", "probe.Numbers",
     "doubles: [0.1, 1, -2.5e300, 1e-7, 5e-324, 123456789012345680000, 0.30000000000000004, inf, -inf, nan]",
     "{\n"
     " \"i32\": 0,\n"
     " \"s32\": 0,\n"
     " \"u32\": 0,\n"
     " \"i64\": \"0\",\n"
     " \"f64\": \"0\",\n"
     " \"floats\": [],\n"
     " \"doubles\": [\n"
     "  0.1,\n"
     "  1.0,\n"
     "  -2.5e+300,\n"
     "  1e-07,\n"
     "  5e-324,\n"
     "  1.2345678901234568e+20,\n"
     "  0.30000000000000004,\n"
     "  \"Infinity\",\n"
     "  \"-Infinity\",\n"
     "  \"NaN\"\n"
     " ]\n"
     "}"},
    {"booleans, enums, null and bytes", "probe.Others",
     R"(flag: true colour: RED colours: [NONE, 7] nothing: NULL_VALUE
        raw_data: "" raw_data: "\000\377" raw_data: "abc" raw_data: "abcd")",
     "{\n"
     " \"flag\": true,\n"
     " \"colour\": \"RED\",\n"
     " \"colours\": [\n"
     "  \"NONE\",\n"
     "  7\n"
     " ],\n"
     " \"nothing\": null,\n"
     " \"rawData\": [\n"
     "  \"\",\n"
     "  \"AP8=\",\n"
     "  \"YWJj\",\n"
     "  \"YWJjZA==\"\n"
     " ]\n"
     "}"},
    {"booleans, enums, null and bytes at their defaults", "probe.Others", "",
     "{\n"
     " \"flag\": false,\n"
     " \"colour\": \"NONE\",\n"
     " \"colours\": [],\n"
     " \"nothing\": null,\n"
     " \"rawData\": []\n"
     "}"},
    {"nested and empty messages and lists", "probe.Tree",
     R"(child { child {} children {} } children { name: "leaf" } children { branch {} } empty {})",
     "{\n"
     " \"child\": {\n"
     "  \"child\": {\n"
     "   \"children\": []\n"
     "  },\n"
     "  \"children\": [\n"
     "   {\n"
     "    \"children\": []\n"
     "   }\n"
     "  ]\n"
     " },\n"
     " \"children\": [\n"
     "  {\n"
     "   \"children\": [],\n"
     "   \"name\": \"leaf\"\n"
     "  },\n"
     "  {\n"
     "   \"children\": [],\n"
     "   \"branch\": {\n"
     "    \"children\": []\n"
     "   }\n"
     "  }\n"
     " ],\n"
     " \"empty\": {}\n"
     "}"},
    {"a tree with nothing set", "probe.Tree", "",
     "{\n"
     " \"children\": []\n"
     "}"},
    // Each map's members in the order of their names (as the key's bytes), whatever the order given.
    {"maps by number, flag and name", "probe.Maps",
     R"(by_number { key: -5 value: 1 } by_number { key: 9223372036854775807 value: 2 }
        by_flag { key: true value { name: "t" } } by_flag { key: false value {} }
        by_name { key: "b\n" value: "x" } by_name { key: "\377" value: "" } by_name { key: "a" value: "é" })",
     "{\n"
     " \"byNumber\": {\n"
     "  \"-5\": 1,\n"
     "  \"9223372036854775807\": 2\n"
     " },\n"
     " \"byFlag\": {\n"
     "  \"false\": {\n"
     "   \"children\": []\n"
     "  },\n"
     "  \"true\": {\n"
     "   \"children\": [],\n"
     "   \"name\": \"t\"\n"
     "  }\n"
     " },\n"
     " \"byName\": {\n"
     "  \"a\": \"é\",\n"
     "  \"b\\n"
     "\": \"x\",\n"
     "  \"\357\277\275\": \"\"\n"
     " }\n"
     "}"},
    {"a map key given twice", "probe.Maps",
     R"(by_name { key: "k" value: "first" } by_name { key: "other" value: "o" } by_name { key: "k" value: "last" })",
     "{\n"
     " \"byNumber\": {},\n"
     " \"byFlag\": {},\n"
     " \"byName\": {\n"
     "  \"k\": \"last\",\n"
     "  \"other\": \"o\"\n"
     " }\n"
     "}"},
    {"empty maps", "probe.Maps", "",
     "{\n"
     " \"byNumber\": {},\n"
     " \"byFlag\": {},\n"
     " \"byName\": {}\n"
     "}"},
    {"a field with explicit presence: not printed", "probe.Presence", "maybe: 0", ""},
    {"a wrapper in the payload", "vexo.protocol.Message",
     "path: \"/p\" payload { [type.googleapis.com/google.protobuf.BoolValue] { value: true } }",
     "{\n"
     " \"msgId\": \"\",\n"
     " \"verb\": \"INVALID\",\n"
     " \"path\": \"/p\",\n"
     " \"origin\": \"\",\n"
     " \"payload\": {\n"
     "  \"@type\": \"type.googleapis.com/google.protobuf.BoolValue\",\n"
     "  \"value\": true\n"
     " }\n"
     "}"},
    {"another well-known type in the payload: not printed", "vexo.protocol.Message",
     "path: \"/p\" payload { [type.googleapis.com/google.protobuf.Timestamp] { seconds: 1 } }", ""},
    {"an Any of an unknown type: not printed", "vexo.protocol.Message",
     R"(payload { type_url: "type.googleapis.com/no.such.Type" value: "\n\001a" })", ""},
    {"an Any of an unknown type with no value: its type alone", "vexo.protocol.Message",
     R"(payload { type_url: "type.googleapis.com/no.such.Type" value: "" })",
     "{\n"
     " \"msgId\": \"\",\n"
     " \"verb\": \"INVALID\",\n"
     " \"path\": \"\",\n"
     " \"origin\": \"\",\n"
     " \"payload\": {\n"
     "  \"@type\": \"type.googleapis.com/no.such.Type\"\n"
     " }\n"
     "}"},
    {"an Any whose value does not read: not printed", "vexo.protocol.Message",
     R"(payload { type_url: "type.googleapis.com/vexo.protocol.util.StringList" value: "\377" })", ""},
};

// Compares text, not parsed documents, so a change in spacing, member order or number format fails
// here even where the JSON would mean the same.
TEST(json_text_bytes, each_message_prints_exactly_as_clients_receive_it) {
  // Built once for all the cases, and outside the loop so that it outlives each message made from
  // it.
  probe_types probe;
  for (const exact_case& c : cases) {
    const std::unique_ptr<Message> message = probe.make(c.type, c.text);
    // Guards the dereference below. Being fatal, it ends the test at the first type that cannot be
    // found, and the later cases do not run.
    ASSERT_NE(message, nullptr) << c.what;
    // Not fatal, so one run reports every case whose text differs, each under its own description.
    EXPECT_EQ(json_text(*message), c.json) << c.what;
  }
}

}  // namespace
}  // namespace vexo::api
