// The microphone schema: its layout in the generated pool, its wire form checked against
// protoc, and its JSON form.

#include "schema_check.h"

#include "vexo/protocol/microphone.pb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>

namespace vexo::protocol::microphone {
namespace {

using namespace vexo::protocol::test_support;

// The name under which the generated code registers the schema; lookups in the generated pool
// match this exact string, not a path on disk.
const char kFile[] = "vexo/protocol/microphone.proto";

// The nested classes carry the outer names joined by underscores.
static_assert(std::is_base_of_v<google::protobuf::Message, ToviVoice_Meter_Watch>);
static_assert(std::is_base_of_v<google::protobuf::Message, ToviVoice2_MultiBandEQ_Filter>);
static_assert(std::is_base_of_v<google::protobuf::Message, Effects_Update>);
static_assert(std::is_base_of_v<google::protobuf::Message, PolarPattern_Support>);

TEST(MicrophoneSchema, FileIsPlainProto3WithoutImports) {
  expect_plain_proto3_file(kFile, "vexo.protocol.microphone", {});
}

// Pins the whole set of types, so adding, removing, renaming or reordering a message or enum in
// the schema needs a matching edit here.
TEST(MicrophoneSchema, DeclaresItsTypesInOrder) {
  const std::string p = "vexo.protocol.microphone.";
  std::vector<std::string> messages;
  // Each nested type follows its parent before the parent's next sibling: ToviVoice.Meter is
  // followed by its Watch and Data, and only then by ToviVoice.Settings. A new nested message
  // belongs inside its parent's run, not at the end.
  for (const char* name : {
           "Settings", "MicrophoneGain", "VoiceEQ", "VoiceEQ.Band", "DePopper", "NoiseReduction", "Expander",
           "DeEsser", "Compressor", "Limiter", "ToviVoice", "ToviVoice.Description", "ToviVoice.Meter",
           "ToviVoice.Meter.Watch", "ToviVoice.Meter.Data", "ToviVoice.Settings", "ToviVoice.Update",
           "EndpointDescription", "ToviVoice2", "ToviVoice2.Meter", "ToviVoice2.Meter.Watch",
           "ToviVoice2.Meter.Data", "ToviVoice2.HighPassFilter", "ToviVoice2.NoiseReduction",
           "ToviVoice2.GatingCompressor", "ToviVoice2.MultiBandEQ", "ToviVoice2.MultiBandEQ.Filter",
           "ToviVoice2.Compressor", "ToviVoice2.HardLimiter", "ToviVoice2.Settings", "ToviVoice2.Update",
           "Effects", "Effects.VocalChanger", "Effects.FlangerPhaser", "Effects.RingModulation", "Effects.Reverb",
           "Effects.Delay", "Effects.Settings", "Effects.Update", "RecordPlayback", "MicrophoneSettings",
           "PolarPattern", "PolarPattern.Support", "MicMode", "MicMode.Support", "Device"}) {
    messages.push_back(p + name);
  }
  std::vector<std::string> enums;
  // Enums follow the order of the messages that hold them, and enums of one message stay together,
  // as the three of Effects.Delay do.
  for (const char* name :
       {"ToviVoice.Meter.Data.Type", "ToviVoice2.Meter.Data.Type", "Effects.VocalChanger.VocalMode",
        "Effects.FlangerPhaser.PhaserMode", "Effects.RingModulation.ShapeMode", "Effects.Reverb.ReflectionMode",
        "Effects.Delay.FeedbackMode", "Effects.Delay.FeedbackTimbre", "Effects.Delay.InputMode",
        "RecordPlayback.Action", "RecordPlayback.State", "PolarPattern.Type", "MicMode.Type"}) {
    enums.push_back(p + name);
  }
  const file_layout layout = layout_of(kFile);
  // Vector equality compares order and length as well as names, so two swapped messages fail just
  // as a missing one does.
  EXPECT_EQ(layout.messages, messages);
  // Stated apart from the list, so that changing the schema and the list together still fails
  // until the number is changed too.
  EXPECT_EQ(layout.messages.size(), 46u);
  EXPECT_EQ(layout.enums, enums);
  // The descriptor's count covers top-level messages only: 18 of the 46 names above have no dot,
  // and the other 28 are nested.
  EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(kFile)->message_type_count(), 18);
  // The name lists hold types only, so a field added to or dropped from an existing message would
  // show up here and not in them.
  EXPECT_EQ(layout.fields, 197);
}

// Enum values are written to JSON by name, so these spellings are part of the stored and exchanged
// form. Correcting one would change the JSON text and make the old name unreadable to the new
// schema.
TEST(MicrophoneSchema, EnumValuesKeepTheDriverNames) {
  EXPECT_EQ(Effects_VocalChanger_VocalMode_Name(Effects::VocalChanger::VOCAL_MODE_WHISPEZ), "VOCAL_MODE_WHISPEZ");
  EXPECT_EQ(Effects_VocalChanger_VocalMode_Name(Effects::VocalChanger::VOCAL_MODE_NOICE), "VOCAL_MODE_NOICE");
  // Zero is what an unset proto3 enum field reads as, so a message that never sets the phaser mode
  // means this variant.
  EXPECT_EQ(Effects::FlangerPhaser::PHASER_MODE_FLANGER_UP, 0);
  // Checks both edges of the declared range: 6 is declared, while 7 and -1 are not. IsValid only
  // reports whether a number is declared; proto3 enums are open, so the wire table below still
  // carries a type of 7 and of -1 unchanged.
  EXPECT_TRUE(ToviVoice2_Meter_Data_Type_IsValid(6));
  EXPECT_FALSE(ToviVoice2_Meter_Data_Type_IsValid(7));
  EXPECT_FALSE(ToviVoice2_Meter_Data_Type_IsValid(-1));
}

// An empty fixture of its own gives this table a separate suite name and parameter type from the
// parse table.
class MicrophoneWire : public testing::TestWithParam<wire_case> {};

TEST_P(MicrophoneWire, MatchesProtoc) { expect_wire_case(GetParam()); }

// A tag byte is the field number times 8 plus the wire type, and fields are written in number
// order whatever the text order. In the first case 22 05 is field 4 with 5 bytes, and 0D 00 00 00
// 3F is its field 1 as little-endian float 0.5. Zero scalars write nothing, so INVALID gives no
// bytes, but a present empty sub-message still writes its tag and length 0. A negative enum is
// sign-extended to 64 bits and takes ten varint bytes. Case names become test names, so they must
// be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, MicrophoneWire,
    testing::Values(
        wire_case{"Settings", "vexo.protocol.microphone.Settings",
                  "tovi_voice_2_enabled: true polar_pattern { id: POLAR_PATTERN_OMNI } microphone_gain { gain: 0.5 }",
                  "10 01 1A 02 08 04 22 05 0D 00 00 00 3F"},
        wire_case{"VoiceEQ", "vexo.protocol.microphone.VoiceEQ",
                  "enabled: true high { frequency: 1 gain: 1 width: 1 }",
                  "08 01 22 0F 0D 00 00 80 3F 15 00 00 80 3F 1D 00 00 80 3F"},
        wire_case{"Expander", "vexo.protocol.microphone.Expander",
                  "threshold_auto_enabled: true threshold_auto_sensibility: 1 attenuation_max: nan",
                  "38 01 45 00 00 80 3F 4D 00 00 C0 7F"},
        wire_case{"ToviVoiceSettingsInNumberOrder", "vexo.protocol.microphone.ToviVoice.Settings",
                  "input_gain: 1 limiter {} voice_eq {} volume: 1 balance: 1",
                  "0D 00 00 80 3F 15 00 00 80 3F 1A 00 4A 00 55 00 00 80 3F"},
        wire_case{"ToviVoiceSettingsBlocks", "vexo.protocol.microphone.ToviVoice.Settings",
                  "de_popper {} noise_reduction {} expander {} de_esser {} compressor { makeup: 1 }",
                  "22 00 2A 00 32 00 3A 00 42 05 35 00 00 80 3F"},
        wire_case{"ToviVoiceUpdate", "vexo.protocol.microphone.ToviVoice.Update",
                  "endpoint_id: \"e\" enabled: true settings {}", "0A 01 65 10 01 1A 00"},
        wire_case{"ToviVoiceDescription", "vexo.protocol.microphone.ToviVoice",
                  "description { slot_prefix: \"s\" } settings {}", "0A 03 22 01 73 12 00"},
        wire_case{"ToviVoiceWatch", "vexo.protocol.microphone.ToviVoice.Meter.Watch",
                  "deesser_gain_enabled: true limiter_output_enabled: true", "28 01 38 01"},
        wire_case{"ToviVoiceMeterNegativeType", "vexo.protocol.microphone.ToviVoice.Meter.Data", "type: -1",
                  "08 FF FF FF FF FF FF FF FF FF 01"},
        wire_case{"ToviVoice2EmptyNoiseReduction", "vexo.protocol.microphone.ToviVoice2.Settings",
                  "noise_reduction {}", "12 00"},
        wire_case{"ToviVoice2DePopperAndDeEsser", "vexo.protocol.microphone.ToviVoice2.Settings",
                  "de_popper {} de_esser { threshold: 1 }", "32 00 3A 05 3D 00 00 80 3F"},
        wire_case{"ToviVoice2Settings", "vexo.protocol.microphone.ToviVoice2.Settings",
                  "volume: 1 high_pass_filter { enabled: true } multi_band_eq { mid_band_filter { q: 1 } } "
                  "hard_limiter { boost: 1 } input_gain: 1",
                  "0D 00 00 80 3F 22 02 08 01 2A 07 1A 05 1D 00 00 80 3F 42 05 25 00 00 80 3F 4D 00 00 80 3F"},
        wire_case{"GatingCompressor", "vexo.protocol.microphone.ToviVoice2.GatingCompressor",
                  "noise_gate_hold_time: 1 compressor_enabled: true compressor_release: 1",
                  "35 00 00 80 3F 38 01 6D 00 00 80 3F"},
        wire_case{"ToviVoice2Update", "vexo.protocol.microphone.ToviVoice2.Update",
                  "endpoint_id: \"e\" enabled: true settings { gating_compressor {} }", "0A 01 65 10 01 1A 02 1A 00"},
        wire_case{"ToviVoice2", "vexo.protocol.microphone.ToviVoice2", "description { name: \"n\" } settings {}",
                  "0A 03 0A 01 6E 12 00"},
        wire_case{"ToviVoice2Watch", "vexo.protocol.microphone.ToviVoice2.Meter.Watch",
                  "endpoint_id: \"e\" input_enabled: true output_enabled: true", "0A 01 65 10 01 38 01"},
        wire_case{"ToviVoice2MeterUndeclaredType", "vexo.protocol.microphone.ToviVoice2.Meter.Data",
                  "type: 7 peak: 1", "08 07 1D 00 00 80 3F"},
        wire_case{"FlangerPhaser", "vexo.protocol.microphone.Effects.FlangerPhaser",
                  "enabled: true phaser_mode: PHASER_MODE_PHASER_KILL depth: 0.5", "08 01 10 05 1D 00 00 00 3F"},
        wire_case{"EffectsEmptyReverb", "vexo.protocol.microphone.Effects.Settings", "reverb {}", "22 00"},
        wire_case{"VocalModeNegative", "vexo.protocol.microphone.Effects.VocalChanger", "vocal_mode_1: -1",
                  "08 FF FF FF FF FF FF FF FF FF 01"},
        wire_case{"VocalModeUndeclared", "vexo.protocol.microphone.Effects.VocalChanger", "vocal_mode_1: 15", "08 0F"},
        wire_case{"EffectsUpdate", "vexo.protocol.microphone.Effects.Update",
                  "endpoint_id: \"e\" settings { vocal_changer { vocal_mode_2: VOCAL_MODE_NO_TREBLE "
                  "chorus_pitch_mod_rate: 1 } }",
                  "0A 01 65 12 09 0A 07 18 0E 65 00 00 80 3F"},
        wire_case{"RingModulation", "vexo.protocol.microphone.Effects.RingModulation",
                  "shape_mode: SHAPE_MODE_HALFWAVERECTIFIER carrier_frequency: 1", "18 04 25 00 00 80 3F"},
        wire_case{"Reverb", "vexo.protocol.microphone.Effects.Reverb",
                  "reflection_mode: REFLECTION_MODE_ECHO_FLUTTER mix: 1", "18 09 35 00 00 80 3F"},
        wire_case{"Delay", "vexo.protocol.microphone.Effects.Delay",
                  "input_mode: INPUT_MODE_RIGHT feedback_mode: FEEDBACK_MODE_CROSSED "
                  "feedback_timbre: FEEDBACK_TIMBRE_BRIGHT mix: 1",
                  "10 03 18 01 20 02 45 00 00 80 3F"},
        wire_case{"Effects", "vexo.protocol.microphone.Effects",
                  "description {} settings { flanger_phaser {} ring_modulation {} delay {} }",
                  "0A 00 12 06 12 00 1A 00 2A 00"},
        wire_case{"RecordPlayback", "vexo.protocol.microphone.RecordPlayback",
                  "action: LOAD state: PLAYING length: nan path: \"p\" sampler_mode: true",
                  "08 06 10 03 1D 00 00 C0 7F 2A 01 70 30 01"},
        wire_case{"RecordPlaybackZeroOffset", "vexo.protocol.microphone.RecordPlayback",
                  "action: STOP offset: 0", "08 05"},
        wire_case{"Device", "vexo.protocol.microphone.Device",
                  "polar_pattern { id: POLAR_PATTERN_CARDIOID } mic_mode { id: BLEND } id: \"a\"",
                  "0A 02 08 02 12 02 08 03 1A 01 61"},
        wire_case{"SupportInvalidIsEmpty", "vexo.protocol.microphone.PolarPattern.Support", "id: INVALID", ""},
        wire_case{"MicrophoneSettingsEmptyPattern", "vexo.protocol.microphone.MicrophoneSettings",
                  "polar_pattern {}", "0A 00"},
        wire_case{"MicModeUndeclared", "vexo.protocol.microphone.MicMode.Support", "id: 9", "08 09"}),
    [](const testing::TestParamInfo<wire_case>& info) { return std::string(info.param.name); });

// Kept apart from the wire suite because these cases begin with bytes that the serializer itself
// would not write, and check what comes out after reading them.
class MicrophoneParse : public testing::TestWithParam<parse_case> {};

TEST_P(MicrophoneParse, MatchesProtoc) { expect_parse_case(GetParam()); }

// The first byte string is read and the second is what writing it back gives. A varint of 5 in a
// bool becomes 1. Depth is a float, so 18 05, a varint under its number, is kept as an unknown
// field and written after the known ones. Of two values for one scalar the later wins, while two
// copies of a sub-message merge: bodies of 2 and 5 bytes become one of 7, as in 22 07.
INSTANTIATE_TEST_SUITE_P(
    Cases, MicrophoneParse,
    testing::Values(
        parse_case{"BoolWrittenAsOne", "vexo.protocol.microphone.ToviVoice.Update", "10 05", "10 01"},
        // PolarPattern and MicMode have no fields: everything read is kept as unknown.
        parse_case{"FieldlessKeepsUnknown", "vexo.protocol.microphone.PolarPattern", "08 01 12 00", "08 01 12 00"},
        parse_case{"WrongWireTypeKept", "vexo.protocol.microphone.Effects.FlangerPhaser", "18 05 08 01", "08 01 18 05"},
        parse_case{"LastScalarWins", "vexo.protocol.microphone.RecordPlayback", "08 01 2A 01 61 08 02", "08 02 2A 01 61"},
        parse_case{"RepeatedSubMessageMerges", "vexo.protocol.microphone.Effects.Settings",
                   "22 02 08 01 22 05 15 00 00 80 3F", "22 07 08 01 15 00 00 80 3F"}),
    [](const testing::TestParamInfo<parse_case>& info) { return std::string(info.param.name); });

// A proto3 string field must hold valid UTF-8, and the parser refuses a message that breaks this;
// a bytes field has no such check.
TEST(MicrophoneSchema, StringsMustBeUtf8) { expect_strings_checked(kFile); }

// Fields without presence are merged only when the source value is not the default, while a
// sub-message is merged whenever it is present, even if empty.
TEST(MicrophoneSchema, MergeCreatesSubMessagesAndSkipsDefaults) {
  ToviVoice_Update target;
  target.set_endpoint_id("e");
  target.set_enabled(true);
  ToviVoice_Update source;
  // The chain of mutable calls creates settings, voice_eq and low on the way. NaN differs from
  // zero, so it counts as a set value and must survive the merge.
  source.mutable_settings()->mutable_voice_eq()->mutable_low()->set_gain(std::numeric_limits<float>::quiet_NaN());
  // A plain proto3 float has no presence, so storing zero leaves the field the same as one never
  // set.
  source.mutable_settings()->set_volume(0.0f);
  target.MergeFrom(source);
  // The source holds an empty id and a false flag, which the merge skips, so the target keeps its
  // own values.
  EXPECT_EQ(target.endpoint_id(), "e");
  EXPECT_TRUE(target.enabled());
  ASSERT_TRUE(target.has_settings());
  // NaN is unequal to itself, so an equality check would fail even when the value was carried over
  // correctly.
  EXPECT_TRUE(std::isnan(target.settings().voice_eq().low().gain()));
  // Only low was created in the source, and reading through the const getters returns default
  // instances without creating anything, so mid must still be absent.
  EXPECT_FALSE(target.settings().voice_eq().has_mid());

  ToviVoice2_Settings settings;
  settings.mutable_de_popper()->set_enabled(true);
  EXPECT_FALSE(settings.has_de_esser());
  // Clear removes the presence of sub-messages as well as their contents; afterwards the settings
  // would write no bytes at all.
  settings.Clear();
  EXPECT_FALSE(settings.has_de_popper());
}

TEST(MicrophoneJson, UsesLowerCamelCaseAndEnumNames) {
  Settings settings;
  settings.set_tovi_voice_2_enabled(true);
  // Each underscore is dropped and the letter after it raised; a digit has no upper case, so
  // _2_enabled becomes 2Enabled. With defaults off, the two unset sub-messages are left out.
  EXPECT_EQ(to_json(settings, false), R"({"toviVoice2Enabled":true})");

  Effects_VocalChanger changer;
  changer.set_vocal_mode_1(Effects::VocalChanger::VOCAL_MODE_WHISPEZ);
  // One half is exact in binary, so the printed text is plainly 0.5, with no rounding digits to
  // depend on.
  changer.set_voice_mod_factor_1(0.5f);
  EXPECT_EQ(to_json(changer, false), R"({"vocalMode1":"VOCAL_MODE_WHISPEZ","voiceModFactor1":0.5})");

  // Value 0 of PhaserMode is a working variant and is printed by name.
  EXPECT_EQ(to_json(Effects_FlangerPhaser(), true),
            R"({"enabled":false,"phaserMode":"PHASER_MODE_FLANGER_UP","depth":0,"rate":0})");
}

TEST(MicrophoneJson, SecondChainRoundTrips) {
  // The keys stand in field number order and without spaces, as the printer writes them, because
  // the text is compared whole after the round trip. The empty dePopper object has to come back
  // too, since it marks a present sub-message.
  const std::string json =
      R"({"endpointId":"e","enabled":true,"settings":{"multiBandEq":{"lowBandFilter":{"q":2}},)"
      R"("dePopper":{},"deEsser":{"maxAttenuation":3},"hardLimiter":{"boost":1}}})";
  ToviVoice2_Update update;
  ASSERT_TRUE(from_json(json, &update).ok());
  EXPECT_EQ(update.settings().multi_band_eq().low_band_filter().q(), 2.0f);
  // Presence is all that an empty object carries, so a value getter could not tell it from a
  // missing key.
  EXPECT_TRUE(update.settings().has_de_popper());
  EXPECT_EQ(update.settings().de_esser().max_attenuation(), 3.0f);
  EXPECT_EQ(to_json(update, false), json);

  // The parser accepts the original schema names as well as the lowerCamelCase ones, though the
  // printer above writes only the latter.
  ToviVoice2_Update by_field_names;
  ASSERT_TRUE(from_json(R"({"endpoint_id":"e","settings":{"input_gain":1}})", &by_field_names).ok());
  EXPECT_EQ(by_field_names.settings().input_gain(), 1.0f);
}

}  // namespace
}  // namespace vexo::protocol::microphone
