/*
 * Walks the generated descriptor pool and fills messages through reflection, so a new field or
 * type in a listed file is covered without a change here. schema_types looks up each listed file
 * and has collect gather its types, parents before the types nested in them; the descriptors stay
 * the pool's own. fill chooses values from the seed and each field's position, and calls itself
 * for nested messages. The same type, seed and depth give the same content, so a failure can be
 * repeated.
 */
#include "schema_samples.h"

#include <gtest/gtest.h>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "vexo/protocol/util.pb.h"

namespace vexo::api::test {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The names are the paths the files were registered under in the generated pool, so they must
// match those exactly. A new schema file needs its line here, or schema_types leaves its types
// out.
const char* const schema_files[] = {
    "vexo/protocol/api.proto",          "vexo/protocol/applications.proto", "vexo/protocol/audio.proto",
    "vexo/protocol/crash_reporting.proto", "vexo/protocol/installer.proto", "vexo/protocol/integrations.proto",
    "vexo/protocol/manifest.proto",     "vexo/protocol/message.proto",      "vexo/protocol/microphone.proto",
    "vexo/protocol/settings.proto",     "vexo/protocol/updates.proto",      "vexo/protocol/util.proto",
};

namespace {

void collect(const Descriptor* type, std::vector<const Descriptor*>& types) {
  // Only the entry type made for a map field has a map key. It is left out because it is no
  // message of its own; fill still reaches it through the map field.
  if (type->map_key() != nullptr) return;
  types.push_back(type);
  for (int i = 0; i < type->nested_type_count(); ++i) collect(type->nested_type(i), types);
}

}  // namespace

std::vector<const Descriptor*> schema_types() {
  std::vector<const Descriptor*> types;
  for (const char* name : schema_files) {
    const google::protobuf::FileDescriptor* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
    EXPECT_NE(file, nullptr) << name;
    // EXPECT_NE records the failure but does not return, so the null file must be skipped before
    // it is used below.
    if (file == nullptr) continue;
    for (int i = 0; i < file->message_type_count(); ++i) collect(file->message_type(i), types);
  }
  return types;
}

// The seed must not be negative: pick indexes the value arrays through %, which would give a
// negative index.
void fill(Message& message, int seed, int depth) {
  const Reflection& reflection = *message.GetReflection();
  const Descriptor& type = *message.GetDescriptor();
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor* field = type.field(i);
    // One member of each oneof: the last one filled wins, as in the library's own.
    const int turn = seed + i;
    // A repeated field gets none, one or two elements: with seed 0, the field at index 3 stays
    // empty, index 4 gets one and index 5 two, from picks 5 and 6.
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
          // Above the int32 maximum of 2147483647, so a value handled as signed would come out
          // negative.
          field->is_repeated() ? reflection.AddUInt32(&message, field, 4000000000u + pick)
                               : reflection.SetUInt32(&message, field, 4000000000u + pick);
          break;
        case FieldDescriptor::CPPTYPE_INT64: {
          // The second value is -(2^53 + 1), which a double cannot hold: a number that passes
          // through one comes back changed.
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
          // 16777217 is 2^24 + 1, one more than a float can hold exactly, so the value stored is
          // 16777216.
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
          // SetEnumValue and AddEnumValue take a plain number, so one without a descriptor can be
          // passed too.
          field->is_repeated() ? reflection.AddEnumValue(&message, field, number)
                               : reflection.SetEnumValue(&message, field, number);
          break;
        }
        case FieldDescriptor::CPPTYPE_STRING: {
          // The last text is given its length of 10, since it begins with a nul that would
          // otherwise end it at once.
          const std::string texts[] = {"", "plain", "quote \" backslash \\ tab \t line\n nul", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac",
                                       std::string("\x00\x01\xff\x7f bytes", 10)};
          std::string text = texts[pick % 5];
          // This case serves both string and bytes fields. The fifth text holds 0xff, which is
          // never UTF-8, so only bytes fields keep it.
          if (field->type() == FieldDescriptor::TYPE_STRING && pick % 5 == 4) text = "\x01 control";
          field->is_repeated() ? reflection.AddString(&message, field, text)
                               : reflection.SetString(&message, field, text);
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE: {
          // Ends the recursion for types that contain themselves. From depth 0, messages at depths
          // 1 and 2 are filled, and those below stay unset; a oneof then keeps the member set
          // before.
          if (depth >= 2) break;
          Message* inner = field->is_repeated() ? reflection.AddMessage(&message, field)
                                                : reflection.MutableMessage(&message, field);
          if (field->message_type()->full_name() == "google.protobuf.Any") {
            // An Any needs a type URL that matches its bytes, which the generic fill would not
            // give it, so a real message is packed. The cast requires generated message classes,
            // not dynamic ones.
            protocol::util::StringList list;
            list.add_values("packed");
            static_cast<google::protobuf::Any*>(inner)->PackFrom(list);
          } else {
            // Map entries come this way as well, and take up a level of depth. Two entries of one
            // map get neighbouring seeds, so their keys differ.
            fill(*inner, pick + 1, depth + 1);
          }
          break;
        }
      }
    }
  }
}

}  // namespace vexo::api::test
