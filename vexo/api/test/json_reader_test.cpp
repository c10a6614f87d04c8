// The API's JSON reader against the protocol library's own: every message type of the schema,
// as the API writes it and with each field given every kind of hostile value (out of range,
// other kinds, null, strings for numbers, names in another case, both names of a field, unknown
// members), reads as the library reads the document's text, or is left to the library. What
// reading a document costs is priced from the document, above what either reader makes of it.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json_reader.h"
#include "json_text.h"
#include "peak_memory.h"
#include "schema_samples.h"
#include "vexo/protocol/integrations.pb.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/protocol/updates.pb.h"
#include "vexo/protocol/util.pb.h"
#include "vexo/util/protobuf.h"

namespace vexo::api {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using json = nlohmann::json;

// Whether read_json took the document; when it did, it made what the library makes of the text
// with either enum option, so the API's answer is the library's either way.
bool expect_read_as_the_library_does(const json& document, const Descriptor& type, const std::string& what) {
  const Message& prototype = *google::protobuf::MessageFactory::generated_factory()->GetPrototype(&type);
  const std::unique_ptr<Message> ours(prototype.New());
  if (!read_json(document, *ours)) {
    EXPECT_EQ(ours->ByteSizeLong(), 0u) << what;
    return false;
  }
  for (const bool case_insensitive : {false, true}) {
    google::protobuf::util::JsonParseOptions options;
    options.ignore_unknown_fields = true;
    options.case_insensitive_enum_parsing = case_insensitive;
    const std::unique_ptr<Message> library(prototype.New());
    const std::string text = document.dump();
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(text, library.get(), options).ok())
        << what << ": read, where the library refuses\n" << text;
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*ours, *library))
        << what << "\n" << text << "\nours:\n" << ours->DebugString() << "library:\n" << library->DebugString();
  }
  return true;
}

// Values of every kind, each at the edges the library checks.
std::vector<json> hostile_values(const FieldDescriptor& field) {
  std::vector<json> values = json::parse(R"([
    null, true, false, 0, -0, 1, -1, 2147483647, 2147483648, -2147483648, -2147483649, 4294967295,
    4294967296, 9007199254740992, 9007199254740993, 9223372036854775807, 9223372036854775808,
    -9223372036854775808, 18446744073709551615, 16777216, 16777217, -16777217,
    1.0, 1.5, -0.0, 1e-7, 1e-50, 0.1, 3.4028234663852886e38, 3.4028235677973366e38, 3.5e38, 1e308,
    "", "12", "-12", "-0", "+0", " 12", "12 ", "+12", "012", "0x10", "1e3", "1.0", "123456789012345678",
    "-123456789012345678", "1234567890123456789", "18446744073709551615", "-", "abc", "NaN", "Infinity",
    "-Infinity", "AQID", "AQI", "_-8", "true", "null", "\u00e9t\u00e9", "a\u0000b",
    [], [1], ["a"], [true], [null], [[1]], [{}], {}, {"a": 1}, {"@type": "x"}, {"values": ["a"]}, {"k": "v"},
    {"k": 1}, {"1": "v"}, {"true": "v"}, {"k": null}
  ])").get<std::vector<json>>();
  if (field.cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
    const google::protobuf::EnumDescriptor& type = *field.enum_type();
    for (const int i : {0, type.value_count() - 1}) {
      std::string name = type.value(i)->name();
      values.push_back(name);
      values.push_back(type.value(i)->number());
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      values.push_back(name);
    }
  }
  return values;
}

json sample_document(const Descriptor& type, int seed) {
  const std::unique_ptr<Message> message(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(&type)->New());
  test::fill(*message, seed, 0);
  return json::parse(json_text(*message));
}

TEST(json_reader, reads_every_schema_type_as_the_library_does) {
  for (const Descriptor* type : test::schema_types()) {
    for (int seed = 0; seed < 3; ++seed) {
      expect_read_as_the_library_does(sample_document(*type, seed), *type, type->full_name() + " seed " + std::to_string(seed));
    }
    expect_read_as_the_library_does(json::parse(json_text(
                                        *google::protobuf::MessageFactory::generated_factory()->GetPrototype(type))),
                                    *type, type->full_name() + " empty");
  }
  // What requests carry is read here, not left to the library.
  EXPECT_TRUE(expect_read_as_the_library_does(
      json::parse(R"({"verb": "SET", "path": "/p", "msgId": "m", "origin": "o", "result": {"code": -3, "what": "w"}})"),
      *protocol::Message::descriptor(), "envelope"));
  EXPECT_TRUE(expect_read_as_the_library_does(json::parse(R"({"values": ["a", "\u00e9", ""], "unknown": [{"x": null}]})"),
                                              *protocol::util::StringList::descriptor(), "strings"));
}

TEST(json_reader, hostile_values_read_as_the_library_does_or_are_left_to_it) {
  for (const Descriptor* type : test::schema_types()) {
    const json sample = sample_document(*type, 0);
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor& field = *type->field(i);
      for (const json& value : hostile_values(field)) {
        const std::string what = type->full_name() + "." + field.name() + " = " + value.dump();
        // Alone (as an item of a list or a map where the field is one), in the sample beside the
        // other fields, under both names.
        json alone = json::object();
        alone[field.json_name()] = value;
        if (field.is_map()) alone[field.json_name()] = json{{"k", value}, {"", value}};
        else if (field.is_repeated()) alone[field.json_name()] = json::array({value, value});
        expect_read_as_the_library_does(alone, *type, what);
        json beside = sample;
        beside[field.json_name()] = value;
        expect_read_as_the_library_does(beside, *type, what + " beside the others");
        json both = sample;
        both[field.name()] = value;
        expect_read_as_the_library_does(both, *type, what + " under its own name too");
      }
    }
    for (const char* member : {R"({"@type": "type.googleapis.com/x.Y"})", R"({"unknown": {"deep": [[[{}]]]}})",
                               R"({"": 1})", "[]", "1", "\"text\"", "null"}) {
      json document = json::parse(member);
      expect_read_as_the_library_does(document, *type, type->full_name() + " with " + member);
      if (!document.is_object()) continue;
      document.update(sample);
      expect_read_as_the_library_does(document, *type, type->full_name() + " with " + member + " beside the others");
    }
  }
}

// The price of a document's objects stays above what reading it makes, by this reader or by the
// library (maps, numbers given as strings, payloads of payloads), and not far above; the
// payloads of a chain of envelopes add up once each.
TEST(json_reader, what_reading_costs_is_priced_from_the_document) {
  if (!test::memory_measured()) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
  const auto many = [](std::size_t count, const std::function<json(std::size_t)>& item) {
    json items = json::array();
    for (std::size_t n = 0; n < count; ++n) items.push_back(item(n));
    return items;
  };
  json tags = json::object();
  for (int n = 0; n < 3000; ++n) tags["tag" + std::to_string(n)] = "C:\\Games\\" + std::to_string(n);
  json chain = {{"values", {"bottom"}}, {"@type", "type.googleapis.com/vexo.protocol.util.StringList"}};
  for (int level = 0; level < 60; ++level) {
    chain = {{"@type", "type.googleapis.com/vexo.protocol.Message"}, {"path", "/level"}, {"payload", chain}};
  }
  chain.erase("@type");
  const struct {
    const char* what;
    const Descriptor& type;
    json document;
  } cases[] = {
      {"2,000 empty integrations", *protocol::integrations::Integrations::descriptor(),
       {{"integrations", many(2000, [](std::size_t) { return json::object(); })}}},
      {"50,000 short strings", *protocol::util::StringList::descriptor(),
       {{"values", many(50000, [](std::size_t n) { return "s" + std::to_string(n); })}}},
      {"3,000 tags", *protocol::updates::Depot::Reinstall::descriptor(), {{"customTags", tags}}},
      {"100,000 numbers as strings", *protocol::RegistrationTokens::descriptor(),
       {{"tokens", many(100000, [](std::size_t n) { return std::to_string(n); })}}},
      {"a chain of 60 envelopes", *protocol::Message::descriptor(), chain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t cost = json_read_cost(c.document, c.type, SIZE_MAX);
    const Message& prototype = *google::protobuf::MessageFactory::generated_factory()->GetPrototype(&c.type);
    const std::string text = c.document.dump();
    bool ours = false;
    const std::size_t growth = test::resident_peak_growth([&] {
      const std::unique_ptr<Message> read(prototype.New());
      ours = read_json(c.document, *read);
      ASSERT_TRUE(ours || util::protobuf::proto_from_json_string(text, read.get(), true, false));
    });
    // The library's reader holds the text and its binary form besides, each at most the text's
    // size; the allocator has slack of its own (pages come whole, the heap grows by more).
    const std::size_t besides = ours ? 0 : 2 * text.size();
    EXPECT_GE(cost + besides + growth / 8 + (128 << 10), growth);
    EXPECT_LE(cost, 3 * growth + (1 << 20));
  }
  // Counting stops once past its bound.
  EXPECT_LT(json_read_cost(cases[1].document, *protocol::util::StringList::descriptor(), 1000), 2000u);
}

}  // namespace
}  // namespace vexo::api
