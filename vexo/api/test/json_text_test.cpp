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

#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "json_text.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/protocol/util.pb.h"
#include "vexo/util/protobuf.h"

namespace vexo::api {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

const char* const schema_files[] = {
    "vexo/protocol/api.proto",          "vexo/protocol/applications.proto", "vexo/protocol/audio.proto",
    "vexo/protocol/crash_reporting.proto", "vexo/protocol/installer.proto", "vexo/protocol/integrations.proto",
    "vexo/protocol/manifest.proto",     "vexo/protocol/message.proto",      "vexo/protocol/microphone.proto",
    "vexo/protocol/settings.proto",     "vexo/protocol/updates.proto",      "vexo/protocol/util.proto",
};

void collect(const Descriptor* type, std::vector<const Descriptor*>& types) {
  if (type->map_key() != nullptr) return;
  types.push_back(type);
  for (int i = 0; i < type->nested_type_count(); ++i) collect(type->nested_type(i), types);
}

std::vector<const Descriptor*> schema_types() {
  std::vector<const Descriptor*> types;
  for (const char* name : schema_files) {
    const google::protobuf::FileDescriptor* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
    EXPECT_NE(file, nullptr) << name;
    if (file == nullptr) continue;
    for (int i = 0; i < file->message_type_count(); ++i) collect(file->message_type(i), types);
  }
  return types;
}

// Fills every field with a value chosen by seed (each kind takes its turn at the edge cases);
// nested messages two levels deep, then left unset.
void fill(Message& message, int seed, int depth) {
  const Reflection& reflection = *message.GetReflection();
  const Descriptor& type = *message.GetDescriptor();
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor* field = type.field(i);
    // One member of each oneof: the last one filled wins, as in the library's own.
    const int turn = seed + i;
    const int count = field->is_repeated() ? turn % 3 : 1;
    for (int n = 0; n < count; ++n) {
      const int pick = turn + n;
      switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: {
          const std::int32_t values[] = {0, -1, 42, std::numeric_limits<std::int32_t>::min()};
          field->is_repeated() ? reflection.AddInt32(&message, field, values[pick % 4])
                               : reflection.SetInt32(&message, field, values[pick % 4]);
          break;
        }
        case FieldDescriptor::CPPTYPE_UINT32:
          field->is_repeated() ? reflection.AddUInt32(&message, field, 4000000000u + pick)
                               : reflection.SetUInt32(&message, field, 4000000000u + pick);
          break;
        case FieldDescriptor::CPPTYPE_INT64: {
          const std::int64_t values[] = {0, -9007199254740993LL, std::numeric_limits<std::int64_t>::max()};
          field->is_repeated() ? reflection.AddInt64(&message, field, values[pick % 3])
                               : reflection.SetInt64(&message, field, values[pick % 3]);
          break;
        }
        case FieldDescriptor::CPPTYPE_UINT64:
          field->is_repeated() ? reflection.AddUInt64(&message, field, std::numeric_limits<std::uint64_t>::max() - pick)
                               : reflection.SetUInt64(&message, field, std::numeric_limits<std::uint64_t>::max() - pick);
          break;
        case FieldDescriptor::CPPTYPE_DOUBLE: {
          const double values[] = {0.1, -2.5e300, std::nan(""), -std::numeric_limits<double>::infinity(), 1e-7};
          field->is_repeated() ? reflection.AddDouble(&message, field, values[pick % 5])
                               : reflection.SetDouble(&message, field, values[pick % 5]);
          break;
        }
        case FieldDescriptor::CPPTYPE_FLOAT: {
          const float values[] = {0.1f, 1.2345679f, std::numeric_limits<float>::infinity(), -0.0f, 3e38f, 16777217.0f};
          field->is_repeated() ? reflection.AddFloat(&message, field, values[pick % 6])
                               : reflection.SetFloat(&message, field, values[pick % 6]);
          break;
        }
        case FieldDescriptor::CPPTYPE_BOOL:
          field->is_repeated() ? reflection.AddBool(&message, field, pick % 2 == 0)
                               : reflection.SetBool(&message, field, pick % 2 == 0);
          break;
        case FieldDescriptor::CPPTYPE_ENUM: {
          // The last turn takes a number the enum does not name.
          const int number = pick % 3 == 2 ? 77 : field->enum_type()->value(pick % field->enum_type()->value_count())->number();
          field->is_repeated() ? reflection.AddEnumValue(&message, field, number)
                               : reflection.SetEnumValue(&message, field, number);
          break;
        }
        case FieldDescriptor::CPPTYPE_STRING: {
          const std::string texts[] = {"", "plain", "quote \" backslash \\ tab \t line\n nul", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac",
                                       std::string("\x00\x01\xff\x7f bytes", 10)};
          std::string text = texts[pick % 5];
          if (field->type() == FieldDescriptor::TYPE_STRING && pick % 5 == 4) text = "\x01 control";
          field->is_repeated() ? reflection.AddString(&message, field, text)
                               : reflection.SetString(&message, field, text);
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE: {
          if (depth >= 2) break;
          Message* inner = field->is_repeated() ? reflection.AddMessage(&message, field)
                                                : reflection.MutableMessage(&message, field);
          if (field->message_type()->full_name() == "google.protobuf.Any") {
            protocol::util::StringList list;
            list.add_values("packed");
            static_cast<google::protobuf::Any*>(inner)->PackFrom(list);
          } else {
            fill(*inner, pick + 1, depth + 1);
          }
          break;
        }
      }
    }
  }
}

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
