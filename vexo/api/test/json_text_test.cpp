// The API's JSON text against the protocol library's own writer: every message type of the
// schema, filled through reflection with every kind of value (negative and 64-bit numbers,
// floats and non-finite ones, bytes, unknown enum numbers, maps, oneofs, nested messages, Any),
// prints as the same JSON document and reads back as the same message.

#include <gtest/gtest.h>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/wrappers.pb.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json_text.h"
#include "schema_samples.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/protocol/util.pb.h"
#include "vexo/util/protobuf.h"

namespace vexo::api {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::Message;
using test::fill;
using test::schema_types;

// Numbers compare as floats: a float field prints as its shortest text, which the library's own
// writer may carry to more digits.
bool same_document(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() && b.is_number()) return static_cast<float>(a.get<double>()) == static_cast<float>(b.get<double>());
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto member = a.begin(); member != a.end(); ++member) {
      if (!b.contains(member.key()) || !same_document(member.value(), b[member.key()])) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_document(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

void expect_as_the_library_writes(const Message& message, const std::string& what) {
  const std::string ours = json_text(message);
  const std::string library = util::protobuf::to_string(message, true, true);
  ASSERT_FALSE(library.empty()) << what;
  const nlohmann::json ours_document = nlohmann::json::parse(ours);
  EXPECT_TRUE(same_document(ours_document, nlohmann::json::parse(library))) << what << "\nours:\n"
                                                                             << ours << "\nlibrary:\n"
                                                                             << library;
  const std::unique_ptr<Message> read(message.New());
  ASSERT_TRUE(util::protobuf::proto_from_json_string(ours, read.get(), false)) << what << "\n" << ours;
  google::protobuf::util::DefaultFieldComparator numbers;
  numbers.set_float_comparison(google::protobuf::util::DefaultFieldComparator::APPROXIMATE);
  numbers.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer same;
  same.set_field_comparator(&numbers);
  EXPECT_TRUE(same.Compare(*read, message)) << what << "\n" << ours;
}

TEST(json_text, every_schema_type_prints_as_the_library_writes_it) {
  const std::vector<const Descriptor*> types = schema_types();
  EXPECT_GT(types.size(), 50u);
  for (const Descriptor* type : types) {
    const Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
    for (int seed = 0; seed < 3; ++seed) {
      const std::unique_ptr<Message> message(prototype->New());
      fill(*message, seed, 0);
      expect_as_the_library_writes(*message, type->full_name() + " seed " + std::to_string(seed));
    }
    // Empty: every primitive field at its default, empty lists and maps.
    expect_as_the_library_writes(*prototype, type->full_name() + " empty");
  }
}

TEST(json_text, envelopes_with_their_payloads) {
  protocol::Message envelope;
  envelope.set_verb(protocol::Message::SET);
  envelope.set_path("/test/echo");
  envelope.set_msg_id("m");
  expect_as_the_library_writes(envelope, "no payload, no result");
  envelope.mutable_result()->set_code(protocol::Result::CANCELLED);
  protocol::util::StringList values;
  values.add_values("a");
  values.add_values("\xc3\xa9");
  envelope.mutable_payload()->PackFrom(values);
  expect_as_the_library_writes(envelope, "a payload of the schema");
  google::protobuf::BoolValue flag;
  flag.set_value(true);
  envelope.mutable_payload()->PackFrom(flag);
  expect_as_the_library_writes(envelope, "a well-known type, left to the library");
  envelope.mutable_payload()->set_type_url("type.googleapis.com/no.such.Type");
  EXPECT_EQ(json_text(envelope), "") << "an unknown type is not printed, as the library does not";
  EXPECT_EQ(json_text(envelope), util::protobuf::to_string(envelope, true, true));
}

}  // namespace
}  // namespace vexo::api
