// Mending a binary form's strings in one buffer: every known string field, at any depth and in a
// map's keys and values, has each ill-formed part replaced as the API prints it; bytes fields,
// unknown fields and everything else stay as they are; the mended form costs one buffer, however
// deep the string to mend lies; a form the walk cannot follow is refused.

#include "wire_utf8_repair.h"

#include <gtest/gtest.h>

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include <string>

#include "envelope_chain.h"
#include "json_string.h"
#include "peak_memory.h"
#include "vexo/protocol/integrations.pb.h"
#include "vexo/protocol/updates.pb.h"

namespace vexo::api {
namespace {

using protocol::integrations::Integration;

// An integration holding text at every kind of place: a field of its own, a list, a map's key, a
// message in a map, a parameter four levels down, and an unknown field.
Integration holding(const std::string& text) {
  Integration integration;
  integration.set_name("name " + text);
  integration.add_supported_application_ids(text);
  (*integration.mutable_individual_application_preferences())["key " + text];
  Integration::Action::Parameter& parameter =
      *integration.mutable_action_sdk()->add_actions()->add_parameters()->add_parameters();
  parameter.set_parameter_id(text + " at the bottom");
  parameter.mutable_text_entry()->set_value(text);
  integration.GetReflection()->MutableUnknownFields(&integration)->AddLengthDelimited(99, "unknown " + text);
  return integration;
}

TEST(wire_utf8_repair, mends_every_known_string_and_keeps_everything_else) {
  for (const std::string text : {"caf\xc3\xa9", "a\xff" "b", "e\xe2\x82" "f", "\xc0\xaf", "\xed\xa0\x80"}) {
    SCOPED_TRACE(text);
    const Integration given = holding(text);
    std::string wire;
    {
      // The library writes strings that are not UTF-8 as they are, and logs them.
      const google::protobuf::LogSilencer quiet;
      given.SerializePartialToString(&wire);
    }
    std::string mended;
    ASSERT_TRUE(repair_wire_utf8(*Integration::descriptor(), wire, mended));
    Integration read;
    ASSERT_TRUE(read.ParseFromString(mended));
    Integration expected = holding(valid_utf8(text));
    // The unknown field keeps its bytes.
    expected.GetReflection()->MutableUnknownFields(&expected)->mutable_field(0)->set_length_delimited("unknown " + text);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(read, expected)) << read.DebugString();
  }
  protocol::updates::ContentRequest content;
  content.set_local_url("http://x/\xff");
  content.set_content("\xff\xfe");
  std::string wire;
  {
    const google::protobuf::LogSilencer quiet;
    content.SerializePartialToString(&wire);
  }
  std::string mended;
  ASSERT_TRUE(repair_wire_utf8(*content.GetDescriptor(), wire, mended));
  ASSERT_TRUE(content.ParseFromString(mended));
  EXPECT_EQ(content.local_url(), "http://x/\xef\xbf\xbd");
  EXPECT_EQ(content.content(), "\xff\xfe") << "bytes stay as they are";
}

// The string to mend lies a hundred levels down in a form of 2 MB: the mended form is written once,
// where a copy of the rest at each level would cost a hundred times that.
TEST(wire_utf8_repair, costs_one_buffer_however_deep_the_string) {
  std::string bottom(2000000, 'b');
  bottom[1000000] = '\xff';
  const std::string wire = test::parameter_chain(100, bottom);
  std::string mended;
  bool repaired = false;
  const std::size_t growth = test::resident_peak_growth(
      [&] { repaired = repair_wire_utf8(*Integration::Action::Parameter::descriptor(), wire, mended); });
  ASSERT_TRUE(repaired);
  EXPECT_EQ(mended.size(), wire.size() + 2);
  if (test::memory_measured()) {
    EXPECT_LT(growth, 2 * wire.size());
  }
  // Cut short, in a tag, a length or a string, it is refused.
  for (const std::size_t cut : {std::size_t{1}, std::size_t{4}, wire.size() / 2, wire.size() - 1}) {
    EXPECT_FALSE(repair_wire_utf8(*Integration::Action::Parameter::descriptor(), wire.substr(0, cut), mended))
        << "cut at " << cut;
  }
}

}  // namespace
}  // namespace vexo::api
