// The audio schema: its layout in the generated pool, its wire form checked against protoc,
// and its JSON form.

#include "schema_check.h"

#include "vexo/protocol/audio.pb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>

namespace vexo::protocol::audio {
namespace {

using namespace vexo::protocol::test_support;

// The path under which the generated code registers the schema; the layout, import and string
// checks look the file up by it.
const char kFile[] = "vexo/protocol/audio.proto";

// The nested classes carry the outer names joined by underscores.
static_assert(std::is_base_of_v<google::protobuf::Message, Info_EqInfo>);
// This fails at compile time if the nested type is renamed or moved out of SurroundSound, or if
// the schema is built for the lite runtime, whose classes do not derive from Message.
static_assert(std::is_base_of_v<google::protobuf::Message, SurroundSound_ChannelVolume>);

TEST(AudioSchema, FileIsPlainProto3WithoutImports) {
  // The empty list says that the schema stands alone: its volume and equalizer types are its own
  // and are not taken from the util schema.
  expect_plain_proto3_file(kFile, "vexo.protocol.audio", {});
}

TEST(AudioSchema, DeclaresItsTypesInOrder) {
  const file_layout layout = layout_of(kFile);
  // Declaration order with nested messages directly behind their parent, so Info.EqInfo comes
  // before Volume. A new message has to be entered at its place, not at the end.
  const std::vector<std::string> messages{
      "vexo.protocol.audio.Capabilities",
      "vexo.protocol.audio.Acoustics",
      "vexo.protocol.audio.AutomaticNoiseReduction",
      "vexo.protocol.audio.Equalizer",
      "vexo.protocol.audio.ProEqualizer",
      "vexo.protocol.audio.ElevatedAcoustics",
      "vexo.protocol.audio.EqualizerList",
      "vexo.protocol.audio.Info",
      "vexo.protocol.audio.Info.EqInfo",
      "vexo.protocol.audio.Volume",
      "vexo.protocol.audio.SurroundSound",
      "vexo.protocol.audio.SurroundSound.ChannelVolume",
      "vexo.protocol.audio.DTSSettings",
      "vexo.protocol.audio.DolbySettings",
      "vexo.protocol.audio.AudioEndpoint",
      "vexo.protocol.audio.AudioEndpointList",
      "vexo.protocol.audio.AudioSession",
      "vexo.protocol.audio.AudioSessionList",
      "vexo.protocol.audio.AudioVolumeNotification",
      "vexo.protocol.audio.AudioSessionNotification",
      "vexo.protocol.audio.AudioSessionArrival",
      "vexo.protocol.audio.AudioDeviceNotification",
      "vexo.protocol.audio.AudioPlayerState",
  };
  // All 19 enums are nested in messages and are listed message by message. Several share a short
  // name, such as Device, Type, Flow and Role, so only the full name tells them apart.
  const std::vector<std::string> enums{
      "vexo.protocol.audio.Equalizer.Device",
      "vexo.protocol.audio.Equalizer.Type",
      "vexo.protocol.audio.ProEqualizer.Device",
      "vexo.protocol.audio.ProEqualizer.Type",
      "vexo.protocol.audio.Volume.Channel",
      "vexo.protocol.audio.SurroundSound.Channel",
      "vexo.protocol.audio.SurroundSound.Mode",
      "vexo.protocol.audio.SurroundSound.Enabled",
      "vexo.protocol.audio.DTSSettings.DTSVersion",
      "vexo.protocol.audio.DTSSettings.HeadsetRoomPreset",
      "vexo.protocol.audio.DTSSettings.SpeakerRoomPreset",
      "vexo.protocol.audio.DTSSettings.StereoMode",
      "vexo.protocol.audio.DolbySettings.Mode",
      "vexo.protocol.audio.AudioEndpoint.Flow",
      "vexo.protocol.audio.AudioEndpoint.Role",
      "vexo.protocol.audio.AudioDeviceNotification.Type",
      "vexo.protocol.audio.AudioDeviceNotification.Flow",
      "vexo.protocol.audio.AudioDeviceNotification.State",
      "vexo.protocol.audio.AudioDeviceNotification.Role",
  };
  EXPECT_EQ(layout.messages, messages);
  EXPECT_EQ(layout.enums, enums);
  // message_type_count() sees top-level messages only. The list above has 23 names, and without
  // the nested EqInfo and ChannelVolume that leaves 21.
  EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(kFile)->message_type_count(), 21);
  EXPECT_EQ(layout.fields, 88);
}

TEST(AudioSchema, EnumValidityFollowsTheDeclaredNumbers) {
  // The highest declared equalizer type is 3, ADVANCED, so 4 is the first number past the end. The
  // device check below does the same at 1 and 2.
  EXPECT_TRUE(Equalizer_Type_IsValid(3));
  EXPECT_FALSE(Equalizer_Type_IsValid(4));
  EXPECT_TRUE(ProEqualizer_Device_IsValid(1));
  EXPECT_FALSE(ProEqualizer_Device_IsValid(2));
  // The headset presets have a gap: 13 is declared although the smaller 4 is not, so a value
  // cannot be checked by comparing it with the largest one.
  EXPECT_TRUE(DTSSettings_HeadsetRoomPreset_IsValid(13));
  EXPECT_FALSE(DTSSettings_HeadsetRoomPreset_IsValid(4));
  // The stereo modes have a gap too: 10 is undeclared while HX2E_TRADITIONAL, used in the wire
  // cases, is 14.
  EXPECT_FALSE(DTSSettings_StereoMode_IsValid(10));
  // The name has to stay exactly as declared, because JSON carries enum values by name and another
  // spelling would no longer be read.
  EXPECT_EQ(AudioDeviceNotification_State_Name(AudioDeviceNotification::DEVICE_STATE_NOTPRESEN),
            "DEVICE_STATE_NOTPRESEN");
}

// Takes the same kind of case as the other schema tests, with its own suite so that a failure
// names the audio schema.
class AudioWire : public testing::TestWithParam<wire_case> {};

TEST_P(AudioWire, MatchesProtoc) { expect_wire_case(GetParam()); }

// Floats are four bytes with the lowest first: 0.5 is 3F000000 and is written 00 00 00 3F, behind
// the tag 15 = 2 * 8 + 5 for gain. Repeated floats are packed, so two values share one record of 8
// bytes. 4660 is 36 * 128 + 52, which gives B4 24: the low seven bits with the continuation bit
// set, then 36. FLOW_IN is 0 in AudioEndpoint and so leaves no bytes, but it is 1 in
// AudioDeviceNotification and is written as 18 01.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioWire,
    testing::Values(
        wire_case{"NoiseReductionOn", "vexo.protocol.audio.AutomaticNoiseReduction", "enabled: true", "08 01"},
        wire_case{"NoiseReductionOff", "vexo.protocol.audio.AutomaticNoiseReduction", "enabled: false", ""},
        wire_case{"VolumeDefaults", "vexo.protocol.audio.Volume", "muted: false gain: 0 channel: INVALID", ""},
        wire_case{"Volume", "vexo.protocol.audio.Volume", "muted: true gain: 0.5 channel: SIDETONE",
                  "08 01 15 00 00 00 3F 18 03"},
        wire_case{"VolumeNaN", "vexo.protocol.audio.Volume", "gain: nan", "15 00 00 C0 7F"},
        // protobuf 3.21 writes a float holding -0.0 (3.13 left it out).
        wire_case{"VolumeNegativeZero", "vexo.protocol.audio.Volume", "gain: -0", "15 00 00 00 80"},
        wire_case{"CapabilitiesDefault", "vexo.protocol.audio.Capabilities", "", ""},
        wire_case{"CapabilitiesHidMic", "vexo.protocol.audio.Capabilities", "hid_mic: true", "70 01"},
        wire_case{"CapabilitiesSecondVoiceChain", "vexo.protocol.audio.Capabilities", "tovi_voice_2_supported: true",
                  "50 01"},
        wire_case{"EqualizerSimplePacked", "vexo.protocol.audio.Equalizer", "simple: [1.0, -2.0]",
                  "0A 08 00 00 80 3F 00 00 00 C0"},
        wire_case{"EqualizerAdvancedAndStrings", "vexo.protocol.audio.Equalizer",
                  "advanced: 1 device_type: SPEAKER type: ADVANCED name: \"n\" tag: \"t\" id: \"i\" source_id: \"s\"",
                  "12 04 00 00 80 3F 18 02 20 03 2A 01 6E 32 01 74 3A 01 69 42 01 73"},
        wire_case{"EqualizerUndeclaredType", "vexo.protocol.audio.Equalizer", "type: 7", "20 07"},
        wire_case{"ProEqualizer", "vexo.protocol.audio.ProEqualizer",
                  "bands: 0.5 device_type: HEADSET type: PRO source_id: \"s\"",
                  "0A 04 00 00 00 3F 10 01 18 02 3A 01 73"},
        wire_case{"EqInfoNegativeBand", "vexo.protocol.audio.Info.EqInfo", "bands_hertz: -1",
                  "0A 0A FF FF FF FF FF FF FF FF FF 01"},
        wire_case{"EqInfoDbMin", "vexo.protocol.audio.Info.EqInfo", "db_min: -12 db_max: 12",
                  "10 F4 FF FF FF FF FF FF FF FF 01 18 0C"},
        wire_case{"Info", "vexo.protocol.audio.Info", "dts_available: true dolby_available: true eq {}",
                  "08 01 10 01 1A 00"},
        wire_case{"ElevatedEmptyEqualizer", "vexo.protocol.audio.ElevatedAcoustics", "equalizer {}", "0A 00"},
        wire_case{"ElevatedAcoustics", "vexo.protocol.audio.ElevatedAcoustics",
                  "surround {} automatic_noise_reduction { enabled: true } endpoint_id: \"e\"",
                  "12 00 1A 02 08 01 22 01 65"},
        wire_case{"Acoustics", "vexo.protocol.audio.Acoustics",
                  "surround {} automatic_noise_reduction {} sidetone {} subwoofer_bass_level { channel: BASS }",
                  "0A 00 12 00 1A 00 22 02 18 04"},
        wire_case{"EqualizerListWithEmptyPreset", "vexo.protocol.audio.EqualizerList",
                  "preset {} preset { type: NONE }", "0A 00 0A 02 20 01"},
        wire_case{"ChannelVolume", "vexo.protocol.audio.SurroundSound.ChannelVolume", "channel: FRONT_RIGHT gain: 1",
                  "08 02 15 00 00 80 3F"},
        wire_case{"ChannelVolumeNegativeChannel", "vexo.protocol.audio.SurroundSound.ChannelVolume", "channel: -1",
                  "08 FF FF FF FF FF FF FF FF FF 01"},
        wire_case{"SurroundDts", "vexo.protocol.audio.SurroundSound",
                  "enabled: ON mode: DTS dts { dts_version: HEADSET headset_room: HX2E_GAMING }",
                  "10 01 18 02 22 04 08 01 10 0C"},
        wire_case{"SurroundEmptyDts", "vexo.protocol.audio.SurroundSound", "dts {}", "22 00"},
        wire_case{"SurroundTwoVolumes", "vexo.protocol.audio.SurroundSound",
                  "volume { channel: FRONT_LEFT gain: 0.5 } volume { channel: FRONT_RIGHT gain: 0.5 }",
                  "0A 07 08 01 15 00 00 00 3F 0A 07 08 02 15 00 00 00 3F"},
        wire_case{"SurroundDolbyOff", "vexo.protocol.audio.SurroundSound",
                  "enabled: OFF mode: DOLBY dolby { mode: MUSIC }", "10 02 18 01 2A 02 08 02"},
        wire_case{"DtsSpeaker", "vexo.protocol.audio.DTSSettings",
                  "dts_version: SPEAKER stereo_mode: HX2E_TRADITIONAL speaker_room: MOVIE", "08 02 18 0E 20 02"},
        wire_case{"Endpoint", "vexo.protocol.audio.AudioEndpoint",
                  "flow: FLOW_OUT volume: 0.5 muted: true role: BOTH", "10 01 1D 00 00 00 3F 20 01 30 03"},
        wire_case{"EndpointFlowInIsDefault", "vexo.protocol.audio.AudioEndpoint", "flow: FLOW_IN", ""},
        wire_case{"EndpointStrings", "vexo.protocol.audio.AudioEndpoint", "friendly_name: \"f\" audio_id: \"a\"",
                  "0A 01 66 2A 01 61"},
        wire_case{"EndpointListOneEmpty", "vexo.protocol.audio.AudioEndpointList", "audio_endpoint {}", "0A 00"},
        wire_case{"SessionProcessId", "vexo.protocol.audio.AudioSession", "process_id: 4660", "30 B4 24"},
        wire_case{"SessionNegativeNumber", "vexo.protocol.audio.AudioSession", "session_number: -1",
                  "10 FF FF FF FF FF FF FF FF FF 01"},
        wire_case{"Session", "vexo.protocol.audio.AudioSession",
                  "friendly_name: \"f\" session_instance: \"i\" volume: 1 muted: true audio_id: \"a\"",
                  "0A 01 66 1A 01 69 25 00 00 80 3F 28 01 3A 01 61"},
        wire_case{"SessionList", "vexo.protocol.audio.AudioSessionList", "audio_session {}", "0A 00"},
        wire_case{"VolumeNotification", "vexo.protocol.audio.AudioVolumeNotification",
                  "friendly_name: \"f\" audio_id: \"a\" volume: 1 muted: true", "0A 01 66 12 01 61 1D 00 00 80 3F 20 01"},
        wire_case{"SessionNotification", "vexo.protocol.audio.AudioSessionNotification",
                  "session_number: 1 instance_id: \"i\" volume: 1 muted: true", "08 01 12 01 69 1D 00 00 80 3F 20 01"},
        wire_case{"SessionArrival", "vexo.protocol.audio.AudioSessionArrival", "friendly_name: \"f\"", "0A 01 66"},
        wire_case{"DeviceNotificationFlowIn", "vexo.protocol.audio.AudioDeviceNotification", "flow: FLOW_IN", "18 01"},
        wire_case{"DeviceNotification", "vexo.protocol.audio.AudioDeviceNotification",
                  "message_type: PROPERTY_CHANGE friendly_name: \"f\" audio_id: \"a\" state: DEVICE_STATE_NOTPRESEN "
                  "role: ECOMMUNICATIONS",
                  "08 05 12 01 66 22 01 61 28 03 30 03"},
        wire_case{"PlayerStateIdle", "vexo.protocol.audio.AudioPlayerState", "is_playing: false", ""},
        wire_case{"PlayerStatePlaying", "vexo.protocol.audio.AudioPlayerState", "is_playing: true", "08 01"}),
    [](const testing::TestParamInfo<wire_case>& info) { return std::string(info.param.name); });

// Covers input that the writer itself would not produce, such as split lists, repeated scalars and
// fields out of order, and the single form in which it is written back.
class AudioParse : public testing::TestWithParam<parse_case> {};

TEST_P(AudioParse, MatchesProtoc) { expect_parse_case(GetParam()); }

// In the first case tags 0D and 15 are interleaved, yet each list keeps its own order: simple
// becomes 1, -2 and advanced becomes 2. The integers 5, 6 and 7 arrive loose, packed and loose
// again and end in one packed record. Gain sent as a varint, 10 05, does not fit its float type
// and is kept as unknown behind muted. For role and friendly_name the last value wins, but two dts
// records are merged, so the version from the first and the room from the second both survive.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioParse,
    testing::Values(
        // Repeated floats and ints are read packed or one record per value, appending.
        parse_case{"UnpackedFloats", "vexo.protocol.audio.Equalizer", "0D 00 00 80 3F 15 00 00 00 40 0D 00 00 00 C0",
                   "0A 08 00 00 80 3F 00 00 00 C0 12 04 00 00 00 40"},
        parse_case{"PackedRecordsAppend", "vexo.protocol.audio.ProEqualizer", "0A 04 00 00 80 3F 0A 04 00 00 00 C0",
                   "0A 08 00 00 80 3F 00 00 00 C0"},
        parse_case{"UnpackedInts", "vexo.protocol.audio.Info.EqInfo", "08 05 0A 01 06 08 07", "0A 03 05 06 07"},
        // Numbers 11 to 13 are not fields of Capabilities; unknown fields go after the known ones.
        parse_case{"UnusedNumbersKept", "vexo.protocol.audio.Capabilities", "58 01 60 01 68 01 08 01",
                   "08 01 58 01 60 01 68 01"},
        parse_case{"WrongWireTypeKept", "vexo.protocol.audio.Volume", "10 05 08 01", "08 01 10 05"},
        parse_case{"LastScalarWins", "vexo.protocol.audio.AudioEndpoint", "30 01 0A 01 61 30 03 0A 01 62",
                   "0A 01 62 30 03"},
        parse_case{"RepeatedSubMessageMerges", "vexo.protocol.audio.SurroundSound", "22 02 08 01 22 02 10 0C",
                   "22 04 08 01 10 0C"},
        parse_case{"UndeclaredStateKept", "vexo.protocol.audio.AudioDeviceNotification", "28 09", "28 09"}),
    [](const testing::TestParamInfo<parse_case>& info) { return std::string(info.param.name); });

// Parsing must fail on a string field with invalid UTF-8, so names and ids read from the wire can
// be passed on to JSON, which has to be valid text.
TEST(AudioSchema, StringsMustBeUtf8) { expect_strings_checked(kFile); }

TEST(AudioSchema, SubMessagePresenceSurvivesAndClears) {
  ElevatedAcoustics acoustics;
  // Creates an empty equalizer and thereby marks it as present. It goes out as 0A 00, so the
  // receiver can tell an empty equalizer from none.
  acoustics.mutable_equalizer();
  ElevatedAcoustics parsed;
  ASSERT_TRUE(parsed.ParseFromString(acoustics.SerializeAsString()));
  EXPECT_TRUE(parsed.has_equalizer());
  EXPECT_FALSE(parsed.has_surround());
  // Reading through two absent messages is allowed: each getter returns the shared default
  // instance, so the version is the zero value. Nothing is created, and surround stays absent.
  EXPECT_EQ(parsed.surround().dts().dts_version(), DTSSettings::DTS_INVALID);
  parsed.Clear();
  EXPECT_FALSE(parsed.has_equalizer());
}

TEST(AudioSchema, MergeSkipsDefaultsAndAppendsLists) {
  Volume target;
  target.set_gain(0.25f);
  target.set_muted(true);
  target.set_channel(Volume::OUTPUT);
  // A plain proto3 field has no presence, so a source holding the default looks unset and is
  // skipped. Merging can therefore never bring gain back to 0 or muted back to false; that takes a
  // setter or Clear().
  target.MergeFrom(Volume());
  EXPECT_EQ(target.gain(), 0.25f);
  EXPECT_TRUE(target.muted());
  EXPECT_EQ(target.channel(), Volume::OUTPUT);

  Volume nan_source;
  // A NaN is not the default, so it is merged over 0.25. It must be checked with isnan, as a NaN
  // does not equal even itself.
  nan_source.set_gain(std::numeric_limits<float>::quiet_NaN());
  target.MergeFrom(nan_source);
  EXPECT_TRUE(std::isnan(target.gain()));

  // protobuf 3.21 also merges a -0.0, which 3.13 skipped like 0.0.
  Volume negative_zero;
  negative_zero.set_gain(-0.0f);
  target.MergeFrom(negative_zero);
  // 0.0 and -0.0 compare equal, so this line only shows that the NaN has been replaced; the sign
  // bit checked next tells which zero arrived.
  EXPECT_EQ(target.gain(), 0.0f);
  EXPECT_TRUE(std::signbit(target.gain()));

  SurroundSound surround;
  surround.add_volume()->set_channel(SurroundSound::FRONT_LEFT);
  SurroundSound more;
  more.add_volume()->set_channel(SurroundSound::SIDE_RIGHT);
  more.mutable_dolby()->set_mode(DolbySettings::MOVIE);
  // Lists are joined, with the target's entries first and the source's behind them. The dolby
  // message, absent in the target, is created by the merge.
  surround.MergeFrom(more);
  // Fatal on purpose: volume(1) below would read past the end of a shorter list.
  ASSERT_EQ(surround.volume_size(), 2);
  EXPECT_EQ(surround.volume(1).channel(), SurroundSound::SIDE_RIGHT);
  EXPECT_EQ(surround.dolby().mode(), DolbySettings::MOVIE);
}

TEST(AudioJson, UsesLowerCamelCaseAndEnumNames) {
  Volume volume;
  volume.set_muted(true);
  volume.set_gain(0.5f);
  volume.set_channel(Volume::SIDETONE);
  // Without defaults only the set fields appear, in the order of their numbers, and the enum is
  // written by name where the wire form has 3.
  EXPECT_EQ(to_json(volume, false), R"({"muted":true,"gain":0.5,"channel":"SIDETONE"})");

  ElevatedAcoustics acoustics;
  // Makes the message present with nothing set in it, which is what lets its "enabled" default
  // show up in the output.
  acoustics.mutable_automatic_noise_reduction();
  // Printing defaults covers plain fields, here enabled and endpointId, but not absent messages:
  // equalizer and surround are left out and do not appear as empty objects.
  EXPECT_EQ(to_json(acoustics, true), R"({"automaticNoiseReduction":{"enabled":false},"endpointId":""})");

  Equalizer equalizer;
  // 7 is not a declared type, so it is printed as a bare number and not as a quoted name.
  equalizer.set_type(static_cast<Equalizer::Type>(7));
  equalizer.add_simple(1.0f);
  // A float with a whole value is printed without a decimal point, so 1.0 becomes 1.
  EXPECT_EQ(to_json(equalizer, false), R"({"simple":[1],"type":7})");
}

// The process id is a 64-bit field, unlike session numbers that fit a JSON number. It is written
// quoted, and code that reads the JSON must expect a string.
TEST(AudioJson, ProcessIdIsADecimalString) {
  AudioSession session;
  session.set_process_id(4660);
  EXPECT_EQ(to_json(session, false), R"({"processId":"4660"})");
  // The reader is more lenient than the writer: it takes the quoted and the bare number and gets
  // 4660 from both.
  for (const char* json : {R"({"processId":"4660"})", R"({"processId":4660})"}) {
    AudioSession parsed;
    ASSERT_TRUE(from_json(json, &parsed).ok()) << json;
    EXPECT_EQ(parsed.process_id(), 4660u) << json;
  }
}

TEST(AudioJson, EnumNamesAreReadPerEnum) {
  AudioEndpoint endpoint;
  // Names are looked up in the enum of the field at hand. The same "FLOW_IN" gives 0 here and 1 in
  // the notification below, so the two Flow types must not be converted into each other by number.
  ASSERT_TRUE(from_json(R"({"flow":"FLOW_IN","role":"COMMUNICATIONS"})", &endpoint).ok());
  EXPECT_EQ(endpoint.flow(), 0);
  EXPECT_EQ(endpoint.role(), AudioEndpoint::COMMUNICATIONS);

  AudioDeviceNotification notification;
  ASSERT_TRUE(from_json(R"({"flow":"FLOW_IN","state":"DEVICE_STATE_NOTPRESEN"})", &notification).ok());
  EXPECT_EQ(notification.flow(), 1);
  EXPECT_EQ(notification.state(), 3);
  // A name the enum does not declare makes the whole parse fail. This spelling has a final T that
  // the declared name lacks, so the reader refuses it instead of falling back to a default.
  EXPECT_FALSE(from_json(R"({"state":"DEVICE_STATE_NOTPRESENT"})", &notification).ok());
}

TEST(AudioJson, CaseInsensitiveEnumsOnlyOnRequest) {
  Volume volume;
  // Enum names match exactly by default, so lower case is an unknown name and an error.
  EXPECT_FALSE(from_json(R"({"channel":"sidetone"})", &volume).ok());
  // The third argument turns on matching without regard to case, for this call only; the result is
  // the same SIDETONE value as from the exact name.
  ASSERT_TRUE(from_json(R"({"channel":"sidetone"})", &volume, true).ok());
  EXPECT_EQ(volume.channel(), Volume::SIDETONE);
}

}  // namespace
}  // namespace vexo::protocol::audio
