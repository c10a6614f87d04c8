// An Any's value read as the API's JSON writer reads it: as the binary reader reads it, and when a
// string in it, at any depth within the levels left, is not UTF-8, with that string's ill-formed
// parts replaced by U+FFFD; deeper, or not a binary form, it is refused. Whether it
// holds a field of its type, as the library's writer decides to print the fields. Whether the Any
// values in a client's payload can be written, as the readers check it.

#include <gtest/gtest.h>

#include <google/protobuf/any.pb.h>

#include <string>

#include "any_value.h"
#include "vexo/protocol/integrations.pb.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/protocol/updates.pb.h"
#include "vexo/protocol/util.pb.h"

namespace vexo::api {
namespace {

using option_type = protocol::integrations::Integration::ConfigOption;

// Options nested through their groups (an option at each odd level, a group at each even one),
// levels messages in all, the option at label_level labelled.
std::string nested_options(int levels, int label_level, const std::string& label) {
  option_type option;
  option_type* at = &option;
  for (int level = 1;; level += 2) {
    if (level == label_level) at->set_label(label);
    if (level + 1 > levels) break;
    option_type::GroupValue* group = at->mutable_group_val();
    if (level + 2 > levels) break;
    at = group->add_sub_values();
  }
  return option.SerializeAsString();
}

std::string label_at(const option_type& option, int level) {
  const option_type* at = &option;
  for (; level > 1; level -= 2) at = &at->group_val().sub_values(0);
  return at->label();
}

TEST(any_value, strings_not_utf8_read_as_their_replacements_within_the_levels_left) {
  const std::string replacement = "\xef\xbf\xbd";
  // Read as a payload (depth 1): 64 levels of messages, the payload's own the first.
  const struct {
    const char* what;
    int levels;
    int label_level;
    std::string label;
    bool reads;
    std::string read;
  } cases[] = {
      {"valid, one level", 1, 1, "caf\xc3\xa9", true, "caf\xc3\xa9"},
      {"a stray byte, one level", 1, 1, "a\xff", true, "a" + replacement},
      {"an over-long form, three levels", 3, 3, "\xc0\xaf", true, replacement + replacement},
      {"a cut sequence at the top of 64 levels", 64, 1, "e\xe2\x82" "f", true, "e" + replacement + "f"},
      {"a stray byte at 63 of 64 levels", 64, 63, "\x80", true, replacement},
      {"a stray byte at 63 of 65 levels", 65, 63, "\x80", false, ""},
      {"valid, 65 levels", 65, 65, "ok", false, ""},
  };
  for (const auto& c : cases) {
    option_type option;
    ASSERT_EQ(read_any_value(nested_options(c.levels, c.label_level, c.label), option, 1), c.reads) << c.what;
    if (c.reads) {
      EXPECT_EQ(label_at(option, c.label_level), c.read) << c.what;
    }
  }
  protocol::util::StringList list;
  EXPECT_FALSE(read_any_value(std::string("\x0a\x05\xff", 3), list, 1)) << "cut short";
}

TEST(any_value, holds_a_field_of_its_type_with_its_wire_type) {
  const auto& type = *protocol::updates::PeriodicCheck::descriptor();
  const auto& list = *protocol::util::Time::descriptor();
  const struct {
    const char* what;
    const google::protobuf::Descriptor& type;
    std::string value;
    bool holds;
  } cases[] = {
      {"nothing", type, "", false},
      {"a default on the wire", type, std::string("\x08\x00", 2), true},
      {"an unknown field", type, std::string("\xf8\x01\x01", 3), false},
      {"unknown fields, then a known one", type, std::string("\xf8\x01\x01\x22\x01x\x10\x05", 8), true},
      {"a known number, another wire type", type, std::string("\x0a\x00", 2), false},
      {"a 64-bit number as varint", list, std::string("\x30\x01", 2), true},
      {"a 64-bit number as a fixed 64", list, std::string("\x31", 1) + std::string(8, '\0'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(holds_known_field(c.type, c.value), c.holds) << c.what;
}

// The readers' check: messages nest at most 64 levels counted from the depth given, across the
// Any values in them; each Any resolves (the standard prefix, a type of the schema or a wrapper)
// and reads. The values it passes are taken.
TEST(any_value, any_values_readable_within_the_bound) {
  const struct {
    const char* what;
    int levels;
    int depth;
    bool readable;
  } nestings[] = {
      {"64 levels from 1", 64, 1, true},
      {"65 levels from 1", 65, 1, false},
      {"one level at 64", 1, 64, true},
      {"two levels from 64", 2, 64, false},
  };
  for (const auto& c : nestings) {
    option_type option;
    ASSERT_TRUE(option.ParseFromString(nested_options(c.levels, 1, "x"))) << c.what;
    EXPECT_EQ(any_values_readable(option, c.depth), c.readable) << c.what;
  }
  protocol::util::StringList list;
  list.add_values("v");
  protocol::Message inner;
  inner.mutable_payload()->PackFrom(list);
  const struct {
    const char* what;
    std::string type_url;
    std::string value;
    bool readable;
  } payloads[] = {
      {"a list", "type.googleapis.com/vexo.protocol.util.StringList", list.SerializeAsString(), true},
      {"an envelope holding a list", "type.googleapis.com/vexo.protocol.Message", inner.SerializeAsString(), true},
      {"another prefix", "example.com/vexo.protocol.util.StringList", list.SerializeAsString(), false},
      {"an unknown type", "type.googleapis.com/no.such.Type", list.SerializeAsString(), false},
      {"an unknown type, no value", "type.googleapis.com/no.such.Type", "", true},
      {"a wrapper", "type.googleapis.com/google.protobuf.BoolValue", std::string("\x08\x01", 2), true},
      {"an Any in the Any", "type.googleapis.com/google.protobuf.Any", inner.payload().SerializeAsString(), false},
      {"a value cut short", "type.googleapis.com/vexo.protocol.util.StringList", std::string("\x0a\x05v", 3), false},
  };
  for (const auto& c : payloads) {
    protocol::Message envelope;
    envelope.mutable_payload()->set_type_url(c.type_url);
    envelope.mutable_payload()->set_value(c.value);
    EXPECT_EQ(any_values_readable(envelope, 0), c.readable) << c.what;
    if (!c.value.empty()) {
      EXPECT_EQ(envelope.payload().value(), "") << c.what << ": taken";
    }
  }
  // The value read where it is, or taken.
  google::protobuf::Any packed;
  packed.PackFrom(list);
  const unpacked_any read = unpack_any(packed, 1);
  ASSERT_NE(read.message, nullptr);
  EXPECT_EQ(read.message->SerializeAsString(), list.SerializeAsString());
  EXPECT_EQ(packed.value(), list.SerializeAsString());
  const unpacked_any taken = take_any(packed, 1);
  ASSERT_NE(taken.message, nullptr);
  EXPECT_EQ(taken.message->SerializeAsString(), list.SerializeAsString());
  EXPECT_EQ(packed.value(), "");
}

}  // namespace
}  // namespace vexo::api
