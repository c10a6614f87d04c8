// The applications schema and the common value types: layouts in the generated pool, wire form
// checked against protoc, the easing curve names, and the JSON form.

#include "schema_check.h"

#include "vexo/protocol/applications.pb.h"
#include "vexo/protocol/util.pb.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <type_traits>

namespace vexo::protocol {
namespace {

using namespace vexo::protocol::test_support;

const char kApplicationsFile[] = "vexo/protocol/applications.proto";
const char kUtilFile[] = "vexo/protocol/util.proto";

// A nested message becomes a class whose name joins the outer names with underscores. Deriving
// from Message rather than MessageLite gives these types the descriptors and reflection that the
// JSON and text forms need.
static_assert(std::is_base_of_v<google::protobuf::Message, applications::Application_Game_Steam>);
static_assert(std::is_base_of_v<google::protobuf::Message, util::Color_RGBA>);
static_assert(std::is_base_of_v<google::protobuf::Message, util::Color_HSV>);

TEST(ApplicationsSchema, FileImportsUtil) {
  // The last argument lists the expected imports. The applications schema needs the util one for
  // its shared value types; the util schema passes an empty list.
  expect_plain_proto3_file(kApplicationsFile, "vexo.protocol.applications", {"vexo/protocol/util.proto"});
}

TEST(ApplicationsSchema, DeclaresItsTypesInOrder) {
  const std::string p = "vexo.protocol.applications.";
  std::vector<std::string> messages;
  // Nested messages come straight after their parent and before the next top-level one. The
  // vectors are compared in order, so moving a declaration fails the test just as renaming one
  // does.
  for (const char* name : {"Command", "Application", "Application.Game", "Application.Game.Steam",
                           "Application.Game.Blizzard", "Application.Game.Origin", "Application.Game.Uplay",
                           "Application.Game.Epic", "Application.Game.Other", "Event", "Applications",
                           "ApplicationId", "ApplicationInfo", "ApplicationInfos"}) {
    messages.push_back(p + name);
  }
  const file_layout layout = layout_of(kApplicationsFile);
  EXPECT_EQ(layout.messages, messages);
  EXPECT_EQ(layout.enums, std::vector<std::string>{p + "Event.Type"});
  // The total over the file's messages catches an added or dropped field, which the lists of type
  // names would not show.
  EXPECT_EQ(layout.fields, 51);
}

TEST(ApplicationsSchema, SerializedDescriptorHasTheKnownSize) {
  google::protobuf::FileDescriptorProto proto;
  // Copies the schema's own description into a message and measures it. A longer name, another
  // field or a changed option shifts the size, while a rename of equal length does not, so this
  // adds to the layout checks and does not replace them.
  applications::Application::descriptor()->file()->CopyTo(&proto);
  EXPECT_EQ(proto.ByteSizeLong(), 1963u);
}

TEST(UtilSchema, FileIsPlainProto3WithoutImports) { expect_plain_proto3_file(kUtilFile, "vexo.protocol.util", {}); }

TEST(UtilSchema, DeclaresItsTypesInOrder) {
  const std::string p = "vexo.protocol.util.";
  std::vector<std::string> messages;
  for (const char* name : {"File", "Enable", "BoolValue", "Time", "Number", "Int", "RangeInt", "RangeFloat",
                           "StringList", "Color", "Color.RGBA", "Color.HSV", "Easing"}) {
    messages.push_back(p + name);
  }
  const file_layout layout = layout_of(kUtilFile);
  EXPECT_EQ(layout.messages, messages);
  EXPECT_EQ(layout.enums, std::vector<std::string>{p + "Easing.Type"});
  EXPECT_EQ(layout.fields, 32);
  // The oneof holds rgba, hsv and hex; tag is an ordinary field beside it and can be set together
  // with any of them.
  ASSERT_EQ(util::Color::descriptor()->oneof_decl_count(), 1);
  EXPECT_EQ(util::Color::descriptor()->oneof_decl(0)->name(), "color_types");
}

TEST(UtilSchema, EasingNamesFollowFamilyAndForm) {
  const auto* type = util::Easing_Type_descriptor();
  // One LINEAR, ten families in four forms and one NONE make 1 + 40 + 1 = 42 values.
  ASSERT_EQ(type->value_count(), 42);
  EXPECT_EQ(type->value(0)->name(), "LINEAR");
  EXPECT_EQ(type->value(0)->number(), 0);
  const char* families[] = {"QUAD", "CUBIC", "QUART", "QUINT", "SINE", "EXPO", "CIRC", "ELASTIC", "BACK", "BOUNCE"};
  const char* forms[] = {"IN", "OUT", "INOUT", "OUTIN"};
  for (int f = 0; f < 10; ++f) {
    for (int d = 0; d < 4; ++d) {
      // The four forms of a family are numbered in a row, after LINEAR at 0. SINE is family 4 and
      // INOUT is form 2, so INOUTSINE is 1 + 16 + 2 = 19; the last one, OUTINBOUNCE, is 1 + 36 + 3
      // = 40.
      const int number = 1 + 4 * f + d;
      // value() takes a position in the declaration, not a number. This check shows that the two
      // agree from 1 to 40, which the name check on the next line relies on.
      ASSERT_EQ(type->value(number)->number(), number);
      EXPECT_EQ(type->value(number)->name(), std::string(forms[d]) + families[f]);
    }
  }
  // Here position and number part: NONE is at position 41 but has the number 255. The checks below
  // probe both ends of the gap, 41 and 254, so validity cannot be a plain range test.
  EXPECT_EQ(type->value(41)->name(), "NONE");
  EXPECT_EQ(util::Easing::NONE, 255);
  EXPECT_TRUE(util::Easing_Type_IsValid(40));
  EXPECT_TRUE(util::Easing_Type_IsValid(255));
  EXPECT_FALSE(util::Easing_Type_IsValid(41));
  EXPECT_FALSE(util::Easing_Type_IsValid(254));
}

// The empty subclass gives these cases a suite name of their own. Each case holds a test name, the
// full message name, the message in text form and its expected bytes in hex.
class ApplicationsUtilWire : public testing::TestWithParam<wire_case> {};

TEST_P(ApplicationsUtilWire, MatchesProtoc) { expect_wire_case(GetParam()); }

// A tag is the field number times 8 plus the wire type: 4A is 74 = 9 * 8 + 2, the length-delimited
// game. From field 16 on it takes two bytes: 98 01 is 24 + 128 = 152 = 19 * 8, is_custom. A plain
// field holding its default is left out, as with an empty tag, but an empty hex is written as 1A
// 00 because a oneof member records that it was set. A negative int is widened to 64 bits and
// takes ten bytes. The case names become test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplicationsUtilWire,
    testing::Values(
        wire_case{"ApplicationDefault", "vexo.protocol.applications.Application", "", ""},
        wire_case{"ApplicationEmptyGame", "vexo.protocol.applications.Application", "game {}", "4A 00"},
        wire_case{"GameSteamAndEpic", "vexo.protocol.applications.Application",
                  "game { steam { id: \"s\" } epic { id: \"e\" } }", "4A 0A 12 03 0A 01 73 32 03 0A 01 65"},
        wire_case{"GameOtherIsFieldOne", "vexo.protocol.applications.Application.Game",
                  "other { id: \"o\" } blizzard {} origin {} uplay {}", "0A 03 0A 01 6F 1A 00 22 00 2A 00"},
        wire_case{"ApplicationTwoByteTags", "vexo.protocol.applications.Application",
                  "commands {} category_colors {} is_custom: true user_paths: \"\"",
                  "8A 01 00 92 01 00 98 01 01 C2 01 00"},
        wire_case{"ApplicationNumbersAndBytes", "vexo.protocol.applications.Application",
                  "version: 4294967295 poster: \"\\377\" background: \"b\" theme_music: \"m\" process_id: 1 "
                  "session_id: 2",
                  "20 FF FF FF FF 0F 52 01 FF 5A 01 62 62 01 6D 68 01 70 02"},
        wire_case{"ApplicationStrings", "vexo.protocol.applications.Application",
                  "database_id: \"d\" name: \"n\" bundle_id: \"b\" install_time: \"i\" last_run_time: \"l\" "
                  "application_path: \"p\" application_folder: \"f\" command_line: \"c\" application_id: \"a\"",
                  "0A 01 64 12 01 6E 1A 01 62 2A 01 69 32 01 6C 3A 01 70 42 01 66 7A 01 63 82 01 01 61"},
        wire_case{"ApplicationLateFields", "vexo.protocol.applications.Application",
                  "poster_url: \"u\" profile_url: \"r\" is_disabled: true is_installed: true poster_path: \"p\"",
                  "A2 01 01 75 AA 01 01 72 B0 01 01 B8 01 01 CA 01 01 70"},
        wire_case{"Command", "vexo.protocol.applications.Command", "name: \"n\" category: \"c\" card_id: \"i\"",
                  "0A 01 6E 12 01 63 1A 01 69"},
        wire_case{"Event", "vexo.protocol.applications.Event",
                  "type: SCAN_STOP application {} time: \"t\" session_time: \"s\"", "08 06 12 00 1A 01 74 22 01 73"},
        wire_case{"EventUndeclaredType", "vexo.protocol.applications.Event", "type: 7", "08 07"},
        wire_case{"Applications", "vexo.protocol.applications.Applications", "applications {}", "0A 00"},
        wire_case{"ApplicationId", "vexo.protocol.applications.ApplicationId", "application_id: \"a\"", "0A 01 61"},
        wire_case{"ApplicationInfo", "vexo.protocol.applications.ApplicationInfo",
                  "application_id: \"a\" name: \"n\" poster_url: \"p\" profile_url: \"r\"",
                  "0A 01 61 12 01 6E 1A 01 70 22 01 72"},
        wire_case{"ApplicationInfos", "vexo.protocol.applications.ApplicationInfos", "application_infos {}", "0A 00"},
        wire_case{"File", "vexo.protocol.util.File", "path: \"p\"", "0A 01 70"},
        wire_case{"Enable", "vexo.protocol.util.Enable", "enabled: true", "08 01"},
        wire_case{"BoolValue", "vexo.protocol.util.BoolValue", "value: true", "08 01"},
        wire_case{"Time", "vexo.protocol.util.Time",
                  "milliseconds: 1 seconds: 2 minutes: 3 hours: 4 days: 5 date_time: 18446744073709551615",
                  "08 01 10 02 18 03 20 04 28 05 30 FF FF FF FF FF FF FF FF FF 01"},
        wire_case{"Number", "vexo.protocol.util.Number", "value: 0.5", "0D 00 00 00 3F"},
        wire_case{"IntNegative", "vexo.protocol.util.Int", "value: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
        wire_case{"RangeIntOutside", "vexo.protocol.util.RangeInt", "minimum: -1 maximum: 1 value: 5 step: 0",
                  "08 FF FF FF FF FF FF FF FF FF 01 10 01 18 05"},
        wire_case{"RangeFloatOutside", "vexo.protocol.util.RangeFloat", "minimum: 1 maximum: 0.5 value: 2 step: -1",
                  "0D 00 00 80 3F 15 00 00 00 3F 1D 00 00 00 40 25 00 00 80 BF"},
        wire_case{"StringListUnpacked", "vexo.protocol.util.StringList", "values: \"a\" values: \"\"",
                  "0A 01 61 0A 00"},
        wire_case{"ColorEmptyRgba", "vexo.protocol.util.Color", "rgba {}", "0A 00"},
        wire_case{"ColorEmptyHex", "vexo.protocol.util.Color", "hex: \"\"", "1A 00"},
        wire_case{"ColorEmptyTag", "vexo.protocol.util.Color", "tag: \"\"", ""},
        wire_case{"ColorHsv", "vexo.protocol.util.Color", "hsv { hue: 1 value: 2 alpha: 0.5 } tag: \"t\"",
                  "12 0F 0D 00 00 80 3F 1D 00 00 00 40 25 00 00 00 3F 22 01 74"},
        wire_case{"ColorRgba", "vexo.protocol.util.Color.RGBA", "red: 1 green: 1 blue: 1 alpha: 1",
                  "0D 00 00 80 3F 15 00 00 80 3F 1D 00 00 80 3F 25 00 00 80 3F"},
        wire_case{"Easing", "vexo.protocol.util.Easing", "", ""}),
    [](const testing::TestParamInfo<wire_case>& info) { return std::string(info.param.name); });

// These cases start from bytes: a test name, the message name, the input, and the bytes expected
// when the parsed message is written again.
class ApplicationsUtilParse : public testing::TestWithParam<parse_case> {};

TEST_P(ApplicationsUtilParse, MatchesProtoc) { expect_parse_case(GetParam()); }

// In the first case hex arrives after rgba and replaces it, while tag survives and is written last
// because fields go out by number. Two rgba records in a row are merged instead, giving one record
// of 10 bytes with red and green. Easing has no fields, so 08 01 is kept as unknown. In the last
// case D0 01 is field 26, which is not declared, and 08 00 gives the string field 1 as a varint;
// both are kept in order of arrival behind the known name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplicationsUtilParse,
    testing::Values(
        parse_case{"LastColorMemberWins", "vexo.protocol.util.Color", "0A 00 22 01 74 1A 01 78", "1A 01 78 22 01 74"},
        parse_case{"RgbaRecordsMerge", "vexo.protocol.util.Color", "0A 05 0D 00 00 80 3F 0A 05 15 00 00 80 3F",
                   "0A 0A 0D 00 00 80 3F 15 00 00 80 3F"},
        parse_case{"EasingKeepsUnknown", "vexo.protocol.util.Easing", "08 01", "08 01"},
        parse_case{"ApplicationKeepsUnknown", "vexo.protocol.applications.Application", "D0 01 01 08 00 12 01 6E",
                   "12 01 6E D0 01 01 08 00"}),
    [](const testing::TestParamInfo<parse_case>& info) { return std::string(info.param.name); });

// A proto3 parser rejects a string field that is not valid UTF-8, but a bytes field such as poster
// takes any content, as the lone FF in the wire cases shows.
TEST(ApplicationsSchema, StringsMustBeUtf8AndBytesNeedNot) { expect_strings_checked(kApplicationsFile); }

TEST(UtilSchema, StringsMustBeUtf8) { expect_strings_checked(kUtilFile); }

TEST(UtilSchema, ColorMembersReplaceEachOtherButKeepTheTag) {
  util::Color color;
  color.set_tag("t");
  color.mutable_rgba()->set_red(1.0f);
  // Setting hex selects it even though the text is empty, and that discards the rgba message set
  // above. The choice is tracked by the case value, not by the content.
  color.set_hex("");
  EXPECT_EQ(color.color_types_case(), util::Color::kHex);
  EXPECT_FALSE(color.has_rgba());
  EXPECT_EQ(color.tag(), "t");
  // Asking for the mutable member is enough to select it, with no field set. It is written as a
  // zero-length record, which is how the parsed copy below can tell hsv from no colour at all.
  color.mutable_hsv();
  EXPECT_EQ(color.color_types_case(), util::Color::kHsv);
  util::Color parsed;
  ASSERT_TRUE(parsed.ParseFromString(color.SerializeAsString()));
  EXPECT_EQ(parsed.color_types_case(), util::Color::kHsv);
}

TEST(ApplicationsUtilJson, FollowsTheCanonicalMapping) {
  applications::Event event;
  // No event type has the number 7. Proto3 enums are open, so the value is kept, and JSON prints
  // the number as there is no name for it.
  event.set_type(static_cast<applications::Event::Type>(7));
  EXPECT_EQ(to_json(event, false), R"({"type":7})");
  event.set_type(applications::Event::APPLICATION_FOCUS);
  // The explicit length keeps the zero byte, which would otherwise end the literal. Bytes are
  // printed as base64, so FF 00 becomes "/wA=".
  event.mutable_application()->set_poster(std::string("\xFF\x00", 2));
  // Set before the colour but printed after it: the output follows the field numbers, 18 for
  // category_colors and 19 for is_custom, not the order of the calls.
  event.mutable_application()->set_is_custom(true);
  event.mutable_application()->add_category_colors()->set_hex("#fff");
  EXPECT_EQ(to_json(event, false),
            R"({"type":"APPLICATION_FOCUS","application":{"poster":"/wA=","categoryColors":[{"hex":"#fff"}],)"
            R"("isCustom":true}})");

  util::Time time;
  // JSON writes 64-bit integers as strings, since a reader that holds numbers as doubles loses
  // exactness above 2^53.
  time.set_date_time(5);
  EXPECT_EQ(to_json(time, false), R"({"dateTime":"5"})");

  // The schema's own BoolValue is an object, not the well-known wrapper's bare boolean.
  util::BoolValue flag;
  flag.set_value(true);
  EXPECT_EQ(to_json(flag, false), R"({"value":true})");
  EXPECT_FALSE(from_json("true", &flag).ok());

  util::Color color;
  // An empty hex is still the chosen member, so it is printed. The members not chosen stay out
  // even when defaults are asked for.
  color.set_hex("");
  // With defaults printed, 3.21 writes the unset primitives ahead of the oneof member.
  EXPECT_EQ(to_json(color, true), R"({"tag":"","hex":""})");
  util::Color parsed;
  // The presence of the "rgba" object selects the member; the colour parts it does not mention
  // keep their default of 0.
  ASSERT_TRUE(from_json(R"({"rgba":{"alpha":1},"tag":"t"})", &parsed).ok());
  EXPECT_EQ(parsed.color_types_case(), util::Color::kRgba);
  EXPECT_EQ(parsed.rgba().alpha(), 1.0f);
}

}  // namespace
}  // namespace vexo::protocol
