/*
 * Requests to change equalizer, surround, noise reduction and driver search settings go in through
 * the fixture's set, and the tests check the result, the stored registry values and the change
 * notices in the core audio journal. Most equalizer and surround checks are tables of cases that
 * run_cases plays one after another. One test instead drives undelivered_notices directly.
 * Registry, journal, log and injected failures outlive a single request, so the helpers and loops
 * reset them between cases, and the order of those resets matters.
 */
#include <google/protobuf/wrappers.pb.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "driver_registry_fixture.h"
#include "undelivered_notices.h"
#include "vexo/protocol/audio.pb.h"

namespace vexo::driver_registry::test {
namespace {

using protocol::audio::DolbySettings;
using protocol::audio::DTSSettings;
using protocol::audio::ElevatedAcoustics;
using protocol::audio::Equalizer;
using protocol::audio::SurroundSound;
using values = std::map<std::string, winsys::registry_value>;

// These ids are compared as text with what format_property_key returns, so braces and lower case
// have to match exactly.
constexpr char equalizer_set[] = "{4c4338da-9899-4709-a311-ab9cac0ea7b6}";
constexpr char surround_set[] = "{d57f93ae-4210-46b3-acfc-90437b666152}";
constexpr char volume_set[] = "{a9bc0bdc-1c92-4eb3-bfd6-e91e27249850}";
const float nan = std::numeric_limits<float>::quiet_NaN();

winsys::registry_value dword(std::uint32_t value) { return winsys::make_registry_dword(value); }

// Little-endian floats, written out as the bytes the drivers read.
winsys::registry_value hex(const std::string& digits) {
  std::string bytes;
  // Two digits make one byte, lowest byte first: "0000803f" becomes 00 00 80 3f, which is 1.0f. A
  // trailing odd digit would be dropped silently.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return winsys::make_registry_binary(bytes);
}

// Copies the floats in the machine's own byte order. A few cases use hex instead, which pins the
// exact stored bytes independently of this copy.
winsys::registry_value floats(std::initializer_list<float> gains) {
  std::string bytes(gains.size() * 4, '\0');
  std::memcpy(&bytes[0], gains.begin(), bytes.size());
  return winsys::make_registry_binary(bytes);
}

// Gives the text form of a property key, for example the set id followed by ",10", to match the
// entries of take_notices.
std::string notice(const char* set, int pid) { return std::string(set) + "," + std::to_string(pid); }

// The type is a plain int so that a case can pass a number without a name, such as 99. The payload
// goes to the headset's endpoint even when the device type says speaker, since that type only
// selects the range of gains.
ElevatedAcoustics equalizer(Equalizer::Device device, int type, std::vector<float> simple,
                            std::vector<float> advanced = {}) {
  ElevatedAcoustics payload;
  payload.set_endpoint_id(headset_id);
  Equalizer& eq = *payload.mutable_equalizer();
  eq.set_device_type(device);
  eq.set_type(static_cast<Equalizer::Type>(type));
  for (const float gain : simple) eq.add_simple(gain);
  for (const float gain : advanced) eq.add_advanced(gain);
  return payload;
}

ElevatedAcoustics surround(const std::function<void(SurroundSound&)>& fill) {
  ElevatedAcoustics payload;
  payload.set_endpoint_id(headset_id);
  // Asking for the mutable sub-message makes it present even if `fill` does nothing. The "no
  // equalizer" case relies on that to send a payload with surround only.
  fill(*payload.mutable_surround());
  return payload;
}

// Appends an entry without looking for an earlier one of the same channel, so two calls can send a
// duplicate. The int parameter lets a case use an unnamed channel such as 99.
void add_volume(SurroundSound& sound, int channel, float gain) {
  SurroundSound::ChannelVolume& entry = *sound.add_volume();
  entry.set_channel(static_cast<SurroundSound::Channel>(channel));
  entry.set_gain(gain);
}

// One request with the state before it and everything expected after it. The tables fill it by
// position, so a new field belongs at the end or every row has to change.
struct acoustics_case {
  const char* name;
  // Put into a fresh device key before the request; empty means the key exists but holds no
  // values.
  values stored;
  ElevatedAcoustics payload;
  int code;
  std::string text;
  // Lists only values that are new or changed; run_cases lays them over `stored`. A removed value
  // cannot be expressed.
  values after;  // the device key's values afterwards
  // Compared in order, so this also fixes the order in which the device is told.
  std::vector<std::string> notices;
  std::vector<std::string> logs;
};

class AcousticsTest : public DriverRegistryTest {
 protected:
  // Creates the key even for an empty map. A failed ASSERT leaves only this helper, and the
  // calling test goes on.
  void store(const values& stored) {
    ASSERT_EQ(winsys::registry_create_key(winsys::HKEY_LOCAL_MACHINE, device_key(headset_id)), 0u);
    for (const auto& [name, value] : stored) {
      ASSERT_EQ(winsys::registry_set_value(winsys::HKEY_LOCAL_MACHINE, device_key(headset_id), name, value), 0u);
    }
    // Discards what the setup itself wrote, so a later look at the writes does not count it.
    take_writes();
  }

  // Each case on a device key holding only its stored values.
  void run_cases(const char* path, const std::vector<acoustics_case>& cases) {
    for (const acoustics_case& each : cases) {
      SCOPED_TRACE(each.name);
      // Without this, values from the previous case would remain and hide or cause writes.
      winsys::registry_delete_key(winsys::HKEY_LOCAL_MACHINE, device_key(headset_id));
      store(each.stored);
      // Cleared after the setup, so the messages compared below come from the request.
      log_.clear();
      const auto done = set(path, each.payload);
      EXPECT_EQ(done->result_code(), each.code);
      EXPECT_EQ(done->result_what(), each.text);
      values expected = each.stored;
      // A stored DTSon of 1 with an expected 0 becomes 0, and names missing from `after` keep
      // their stored value. The whole key is then compared, so an unexpected extra value fails as
      // well.
      for (const auto& [name, value] : each.after) expected[name] = value;
      EXPECT_EQ(registry_values(headset_id), expected);
      // Taking the notices also empties the journal, which the next case depends on.
      EXPECT_EQ(take_notices(), each.notices);
      EXPECT_EQ(log_.messages(), each.logs);
    }
  }

  // The change notices the headset received, each a VT_UI4 0 followed by a commit.
  std::vector<std::string> take_notices() {
    std::vector<std::string> keys;
    std::size_t commits = 0;
    for (const auto& entry : winsys::core_audio_journal()) {
      EXPECT_EQ(winsys::utf16_to_utf8(entry.device_id), headset_id);
      if (entry.operation == winsys::core_audio_operation::commit) {
        ++commits;
        EXPECT_EQ(entry.result, winsys::S_OK);
        continue;
      }
      const auto* number = std::get_if<std::uint32_t>(&entry.value);
      EXPECT_TRUE(number != nullptr && *number == 0);
      keys.push_back(winsys::format_property_key(entry.key));
    }
    // Equal counts show one commit per value, though not that each commit directly follows its
    // value.
    EXPECT_EQ(commits, keys.size());
    winsys::clear_core_audio_journal();
    return keys;
  }
};

// Gains may run from -12 to 12 for a headset and from -20 to 6 for a speaker, bounds included;
// without a device type there is no range. Absent values count as simple mode with zero gains, so
// a request for {0, 0} writes nothing. Malformed stored values count the same and are left in
// place. A successful request writes the selected list, and SelectedEQ where it changes, to 1 for
// advanced or 2 for none.
TEST_F(AcousticsTest, EqualizerRequestsWriteOnlyWhatChanged) {
  // The first two gains sit exactly on the speaker's bounds, and -20 lies outside the headset's.
  // The case with an infinite simple gain uses this list with a headset and still expects the
  // complaint about the simple one, so invalid floats are reported before ranges are checked.
  const std::vector<float> ten_speaker{-20, 6, 0, 1, 2, 3, 4, 5, -1, -2};
  // In the first row the bytes 00 00 40 c1 are -12 and 00 00 40 41 are 12. The refused rows expect
  // no stored value, no notice and the same text in the log with a line break added.
  const std::vector<acoustics_case> cases = {
      {"headset bounds",
       {},
       equalizer(Equalizer::HEADSET, Equalizer::SIMPLE, {-12, 12}),
       Result::SUCCESS,
       "",
       {{"BasicEqParams", hex("000040c100004041")}},
       {notice(equalizer_set, 10)},
       {}},
      {"headset above range",
       {},
       equalizer(Equalizer::HEADSET, Equalizer::SIMPLE, {0, 12.5f}),
       Result::INVALID_ARG,
       "Simple EQ out-of-range",
       {},
       {},
       {"Simple EQ out-of-range\n"}},
      {"speaker bounds, advanced",
       {},
       equalizer(Equalizer::SPEAKER, Equalizer::ADVANCED, {}, ten_speaker),
       Result::SUCCESS,
       "",
       {{"AdvancedEqParams", floats({-20, 6, 0, 1, 2, 3, 4, 5, -1, -2})}, {"SelectedEQ", dword(1)}},
       {notice(equalizer_set, 1), notice(equalizer_set, 100)},
       {}},
      {"speaker above range",
       {},
       equalizer(Equalizer::SPEAKER, Equalizer::SIMPLE, {6.5f, 0}),
       Result::INVALID_ARG,
       "Simple EQ out-of-range",
       {},
       {},
       {"Simple EQ out-of-range\n"}},
      {"speaker below range",
       {},
       equalizer(Equalizer::SPEAKER, Equalizer::SIMPLE, {-20.5f, 0}),
       Result::INVALID_ARG,
       "Simple EQ out-of-range",
       {},
       {},
       {"Simple EQ out-of-range\n"}},
      {"speaker advanced out of range",
       {},
       equalizer(Equalizer::SPEAKER, Equalizer::ADVANCED, {}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 7}),
       Result::INVALID_ARG,
       "Advanced EQ out-of-range",
       {},
       {},
       {"Advanced EQ out-of-range\n"}},
      {"no device type, no range",
       {},
       equalizer(Equalizer::INVALID_DEVICE, Equalizer::SIMPLE, {100, -100}),
       Result::SUCCESS,
       "",
       {{"BasicEqParams", floats({100, -100})}},
       {notice(equalizer_set, 10)},
       {}},
      {"three simple gains",
       {},
       equalizer(Equalizer::HEADSET, Equalizer::SIMPLE, {1, 2, 3}, ten_speaker),
       Result::INVALID_ARG,
       "Wrong number of simple channels",
       {},
       {},
       {"Wrong number of simple channels\n"}},
      {"nine advanced gains",
       {},
       equalizer(Equalizer::HEADSET, Equalizer::ADVANCED, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9}),
       Result::INVALID_ARG,
       "Wrong number of advanced channels",
       {},
       {},
       {"Wrong number of advanced channels\n"}},
      {"none selects 2",
       {{"SelectedEQ", dword(1)}},
       equalizer(Equalizer::HEADSET, Equalizer::NONE, {}),
       Result::SUCCESS,
       "",
       {{"SelectedEQ", dword(2)}},
       {notice(equalizer_set, 100)},
       {}},
      {"defaults already match",
       {},
       equalizer(Equalizer::HEADSET, Equalizer::SIMPLE, {0, 0}),
       Result::SUCCESS,
       "",
       {},
       {},
       {}},
      {"one gain changed",
       {},
       equalizer(Equalizer::HEADSET, Equalizer::SIMPLE, {1, 0}),
       Result::SUCCESS,
       "",
       {{"BasicEqParams", hex("0000803f00000000")}},
       {notice(equalizer_set, 10)},
       {}},
      {"malformed stored values read as defaults",
       {{"SelectedEQ", winsys::make_registry_qword(1)}, {"BasicEqParams", floats({1, 2, 3})}},
       equalizer(Equalizer::HEADSET, Equalizer::SIMPLE, {0, 0}),
       Result::SUCCESS,
       "",
       {},
       {},
       {}},
      {"invalid type",
       {},
       equalizer(Equalizer::HEADSET, Equalizer::INVALID, {1, 0}),
       Result::INVALID_ARG,
       "Invalid data retreived for EQ type",
       {},
       {},
       {"Invalid data retreived for EQ type\n"}},
      {"unnamed type",
       {},
       equalizer(Equalizer::HEADSET, 99, {1, 0}),
       Result::INVALID_ARG,
       "Invalid value of vexo.protocol.audio.Equalizer.type",
       {},
       {},
       {"Invalid value of vexo.protocol.audio.Equalizer.type\n"}},
      {"NaN gain without a range",
       {},
       equalizer(Equalizer::INVALID_DEVICE, Equalizer::SIMPLE, {nan, 0}),
       Result::INVALID_ARG,
       "Invalid value of vexo.protocol.audio.Equalizer.simple",
       {},
       {},
       {"Invalid value of vexo.protocol.audio.Equalizer.simple\n"}},
      {"infinite ignored gain",
       {},
       equalizer(Equalizer::HEADSET, Equalizer::ADVANCED, {std::numeric_limits<float>::infinity()}, ten_speaker),
       Result::INVALID_ARG,
       "Invalid value of vexo.protocol.audio.Equalizer.simple",
       {},
       {},
       {"Invalid value of vexo.protocol.audio.Equalizer.simple\n"}},
      {"no equalizer",
       {},
       surround([](SurroundSound&) {}),
       Result::INVALID_ARG,
       "Equalizer not present",
       {},
       {},
       {"Equalizer not present\n"}},
  };
  run_cases("/driver_registry/equalizer", cases);
}

// Notices follow a fixed order: the DTS switch (20), the Dolby switch (10), the selection (1),
// then the mode's own values (21 and 22, or 11), and last the volume. Unchanged values are
// skipped. Key 1 exists in both sets, so only the set id tells a selection from a volume. A stored
// switch counts as on only at exactly 1, which is why a stored 2 is rewritten.
TEST_F(AcousticsTest, SurroundRequestsWriteInOrderOnlyWhatChanged) {
  // All eight slots start away from full scale, so the comparison shows exactly which slot a
  // request touched.
  const values half_volume = {{"VolumeSpeakers", floats({.5f, .5f, .5f, .5f, .5f, .5f, .5f, .5f})}};
  // Turning surround off restores each gain below full scale separately: the stored .5 and .25 in
  // the second row give two volume notices, while the six slots already at 1 give none. Gains are
  // divided by 1.1, so 1.1 is stored as 1. A larger one is logged and skipped, yet the request
  // succeeds.
  const std::vector<acoustics_case> cases = {
      {"off, from defaults",
       {},
       surround([](SurroundSound& s) { s.set_enabled(SurroundSound::OFF); }),
       Result::SUCCESS,
       "",
       {{"SelectedSurround", dword(2)}},
       {notice(surround_set, 1)},
       {}},
      {"off resets switches and gains",
       {{"DTSon", dword(1)},
        {"DolbyOn", dword(1)},
        {"DTSroomModel", dword(0)},
        {"VolumeSpeakers", floats({1, 1, 1, .5f, 1, 1, 1, .25f})}},
       surround([](SurroundSound& s) {
         // Off overrides the mode and the gain set below: DTS ends at 0 and every gain at 1. The
         // stored room model is left alone.
         s.set_enabled(SurroundSound::OFF);
         s.set_mode(SurroundSound::DTS);
         add_volume(s, SurroundSound::CENTER, 0.1f);
       }),
       Result::SUCCESS,
       "",
       {{"DTSon", dword(0)},
        {"DolbyOn", dword(0)},
        {"SelectedSurround", dword(2)},
        {"VolumeSpeakers", floats({1, 1, 1, 1, 1, 1, 1, 1})}},
       {notice(surround_set, 20), notice(surround_set, 10), notice(surround_set, 1), notice(volume_set, 1),
        notice(volume_set, 1)},
       {}},
      {"DTS speaker room keeps the stereo model",
       {{"DTSstereoModel", dword(4)}, {"DTSroomModel", dword(0)}},
       surround([](SurroundSound& s) {
         s.set_mode(SurroundSound::DTS);
         // The version decides which room field counts. With SPEAKER it is `speaker_room`, where
         // MOVIE is stored as 2.
         s.mutable_dts()->set_dts_version(DTSSettings::SPEAKER);
         s.mutable_dts()->set_speaker_room(DTSSettings::MOVIE);
         // Set on purpose although it must have no effect for a speaker: the stored stereo model 4
         // is expected to survive.
         s.mutable_dts()->set_stereo_mode(DTSSettings::HX2E_OFF);
       }),
       Result::SUCCESS,
       "",
       {{"DTSon", dword(1)}, {"DTSroomModel", dword(2)}},
       {notice(surround_set, 20), notice(surround_set, 21)},
       {}},
      {"DTS headset codes",
       {{"SelectedSurround", dword(1)}, {"DolbyOn", dword(1)}},
       surround([](SurroundSound& s) {
         s.set_mode(SurroundSound::DTS);
         // No version is set, so the headset fields apply. Room and stereo mode are stored under
         // separate names, here as 1 and 2.
         s.mutable_dts()->set_headset_room(DTSSettings::HX2E_GAMING);
         s.mutable_dts()->set_stereo_mode(DTSSettings::HX2E_WIDE);
       }),
       Result::SUCCESS,
       "",
       {{"DTSon", dword(1)},
        {"DolbyOn", dword(0)},
        {"SelectedSurround", dword(0)},
        {"DTSroomModel", dword(1)},
        {"DTSstereoModel", dword(2)}},
       {notice(surround_set, 20), notice(surround_set, 10), notice(surround_set, 1), notice(surround_set, 21),
        notice(surround_set, 22)},
       {}},
      {"DTS headset without settings",
       {},
       surround([](SurroundSound& s) { s.set_mode(SurroundSound::DTS); }),
       Result::SUCCESS,
       "",
       {{"DTSon", dword(1)}},
       {notice(surround_set, 20)},
       {}},
      {"gain 1.1 is full scale",
       half_volume,
       surround([](SurroundSound& s) { add_volume(s, SurroundSound::SIDE_RIGHT, 1.1f); }),
       Result::SUCCESS,
       "",
       {{"VolumeSpeakers", hex("0000003f0000003f0000003f0000003f0000003f0000003f0000003f0000803f")}},
       {notice(volume_set, 1)},
       {}},
      {"later entry of a channel wins",
       half_volume,
       surround([](SurroundSound& s) {
         add_volume(s, SurroundSound::FRONT_LEFT, 1.1f);
         // The entry above alone would store 1, but this one replaces it with 0.33 * 0.90909094,
         // about 0.3. A single notice is expected, so the earlier gain must not be written first.
         add_volume(s, SurroundSound::FRONT_LEFT, 0.33f);
       }),
       Result::SUCCESS,
       "",
       {{"VolumeSpeakers", floats({0.33f * 0.90909094f, .5f, .5f, .5f, .5f, .5f, .5f, .5f})}},
       {notice(volume_set, 1)},
       {}},
      {"gain above 1.1",
       half_volume,
       surround([](SurroundSound& s) { add_volume(s, SurroundSound::SIDE_RIGHT, 1.2f); }),
       Result::SUCCESS,
       "",
       {},
       {},
       {"Bad gain value!\n"}},
      {"channel without slot",
       half_volume,
       surround([](SurroundSound& s) {
         // A valid gain for a channel without a slot is ignored silently.
         add_volume(s, SurroundSound::INVALID, 0.5f);
         // The gain is checked even though the channel has no slot, so this entry accounts for the
         // one logged line.
         add_volume(s, SurroundSound::INVALID, 2.0f);
       }),
       Result::SUCCESS,
       "",
       {},
       {},
       {"Bad gain value!\n"}},
      {"Dolby without settings",
       {{"DTSon", dword(1)}},
       surround([](SurroundSound& s) { s.set_mode(SurroundSound::DOLBY); }),
       Result::SUCCESS,
       "",
       {{"DTSon", dword(0)}, {"DolbyOn", dword(1)}, {"SelectedSurround", dword(1)}},
       {notice(surround_set, 20), notice(surround_set, 10), notice(surround_set, 1)},
       {"Bad dolby value!\n"}},
      {"Dolby music",
       {{"SelectedSurround", dword(1)}, {"DolbyOn", dword(1)}},
       surround([](SurroundSound& s) {
         s.set_mode(SurroundSound::DOLBY);
         // An absent DolbyMovieOn counts as on, so music has to write 0. The movie case below
         // writes no such value for the same reason.
         s.mutable_dolby()->set_mode(DolbySettings::MUSIC);
       }),
       Result::SUCCESS,
       "",
       {{"DolbyMovieOn", dword(0)}},
       {notice(surround_set, 11)},
       {}},
      {"stored flag 2 is off",
       {{"DolbyOn", dword(2)}, {"SelectedSurround", dword(1)}},
       surround([](SurroundSound& s) {
         s.set_mode(SurroundSound::DOLBY);
         // The only write expected is the switch, because the stored 2 does not count as on.
         s.mutable_dolby()->set_mode(DolbySettings::MOVIE);
       }),
       Result::SUCCESS,
       "",
       {{"DolbyOn", dword(1)}},
       {notice(surround_set, 10)},
       {}},
      {"unnamed channel",
       {},
       surround([](SurroundSound& s) { add_volume(s, 99, 0.5f); }),
       Result::INVALID_ARG,
       "Invalid value of vexo.protocol.audio.SurroundSound.ChannelVolume.channel",
       {},
       {},
       {"Invalid value of vexo.protocol.audio.SurroundSound.ChannelVolume.channel\n"}},
      {"NaN gain",
       {},
       surround([](SurroundSound& s) { add_volume(s, SurroundSound::CENTER, nan); }),
       Result::INVALID_ARG,
       "Invalid value of vexo.protocol.audio.SurroundSound.ChannelVolume.gain",
       {},
       {},
       {"Invalid value of vexo.protocol.audio.SurroundSound.ChannelVolume.gain\n"}},
      {"unnamed DTS room",
       {},
       surround([](SurroundSound& s) {
         s.set_mode(SurroundSound::DTS);
         // The number 4 has no name in this enum. The request is refused as a whole, so the DTS
         // switch is not written either.
         s.mutable_dts()->set_headset_room(static_cast<DTSSettings::HeadsetRoomPreset>(4));
       }),
       Result::INVALID_ARG,
       "Invalid value of vexo.protocol.audio.DTSSettings.headset_room",
       {},
       {},
       {"Invalid value of vexo.protocol.audio.DTSSettings.headset_room\n"}},
      {"no surround",
       {},
       equalizer(Equalizer::HEADSET, Equalizer::SIMPLE, {1, 1}),
       Result::INVALID_ARG,
       "Surround Sound not present",
       {},
       {},
       {"Surround Sound not present\n"}},
  };
  run_cases("/driver_registry/surround", cases);
}

// Both requests are sent twice with no reset between the rounds, so the second one meets the
// values the first one stored.
TEST_F(AcousticsTest, RepeatedRequestsWriteNothing) {
  const ElevatedAcoustics eq = equalizer(Equalizer::HEADSET, Equalizer::ADVANCED, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  const ElevatedAcoustics sound = surround([](SurroundSound& s) {
    s.set_mode(SurroundSound::DOLBY);
    s.mutable_dolby()->set_mode(DolbySettings::MUSIC);
    // The gain is scaled before it is stored, so the second round stays silent only if the
    // comparison uses the scaled value too.
    add_volume(s, SurroundSound::REAR_LEFT, 0.3f);
  });
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(set("/driver_registry/equalizer", eq)->succeeded());
    EXPECT_TRUE(set("/driver_registry/surround", sound)->succeeded());
    // Six in the first round are two for the equalizer (gains and selection) and four for
    // surround: Dolby switch, selection, movie flag and volume. The DTS switch is off by default
    // and adds none.
    EXPECT_EQ(take_notices().size(), round == 0 ? 6u : 0u);
  }
}

// A value can be stored while its notice fails. Comparing values alone would then make a retry
// look finished, so the failed notice has to be remembered until it gets through.
TEST_F(AcousticsTest, ARetryAfterAFailedNoticeTellsTheDeviceAgain) {
  struct retry_case {
    const char* name;
    const char* path;
    ElevatedAcoustics payload;
    std::vector<std::string> notices;  // of the first request, and again of its retry
    // The two rows break different steps, the commit and the setting of the value, and both must
    // leave the notice owed.
    winsys::core_audio_call failing;
  };
  const std::vector<retry_case> cases = {
      {"equalizer, commit refused", "/driver_registry/equalizer", equalizer(Equalizer::HEADSET, Equalizer::ADVANCED, {},
                                                                            {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
       {notice(equalizer_set, 1), notice(equalizer_set, 100)}, winsys::core_audio_call::commit},
      {"surround, value refused", "/driver_registry/surround",
       surround([](SurroundSound& s) {
         s.set_mode(SurroundSound::DTS);
         s.mutable_dts()->set_headset_room(DTSSettings::FPS);
         add_volume(s, SurroundSound::FRONT_LEFT, 0.55f);
       }),
       {notice(surround_set, 20), notice(surround_set, 21), notice(volume_set, 1)}, winsys::core_audio_call::set_value},
  };
  for (const retry_case& each : cases) {
    SCOPED_TRACE(each.name);
    winsys::registry_delete_key(winsys::HKEY_LOCAL_MACHINE, device_key(headset_id));
    // Stays in force for the whole first request, so none of its notices gets through.
    winsys::inject_core_audio_failure({each.failing, winsys::E_FAIL, {}, {}});
    auto done = set(each.path, each.payload);
    EXPECT_EQ(done->result_code(), Result::NOT_READY);
    // Compared again after the retry. Equality shows that the first request stored all its values
    // and did not stop at the first failed notice.
    const values written = registry_values(headset_id);
    // The failure has to go before the retry, and the journal with it, since take_notices would
    // otherwise count the refused attempts.
    winsys::clear_core_audio_failures();
    winsys::clear_core_audio_journal();

    // The value is stored already; the device has yet to hear of it.
    done = set(each.path, each.payload);
    EXPECT_EQ(done->result_code(), Result::SUCCESS);
    // The full list is expected again, not just the first notice that failed.
    EXPECT_EQ(take_notices(), each.notices);
    EXPECT_EQ(registry_values(headset_id), written);
    // Told now: a further retry sends nothing.
    done = set(each.path, each.payload);
    EXPECT_EQ(done->result_code(), Result::SUCCESS);
    EXPECT_TRUE(take_notices().empty());
  }
}

// When all places are taken, a new device is turned away and those already kept stay. A place
// becomes free once a device has nothing left to be told.
TEST_F(AcousticsTest, NoticesLeftToSendAreKeptForAtMostSixtyFourDevices) {
  undelivered_notices notices;
  // Any distinct text will do as an id here. The ids 100 and 101 used below count as new devices
  // only while max_devices is at most 100.
  const auto id = [](std::size_t n) { return u"{0.0.0.00000000}.{" + u16(std::to_string(n)) + u"}"; };
  for (std::size_t n = 0; n < undelivered_notices::max_devices; ++n) {
    notices.record(id(n), "DTSon", write_result::notice_failed);
  }
  // The limit counts devices, not value names, so a second name for a kept device is accepted even
  // when full.
  notices.record(id(0), "DolbyOn", write_result::notice_failed);  // a device already kept
  notices.record(id(100), "DTSon", write_result::notice_failed);
  // A second device turned away while still full; it must not add another log line.
  notices.record(id(101), "DTSon", write_result::notice_failed);
  EXPECT_TRUE(notices.pending(id(0), "DolbyOn"));
  EXPECT_FALSE(notices.pending(id(100), "DTSon"));
  EXPECT_EQ(log_.messages().size(), 1u) << "one line while full";
  // A failed write neither settles the owed notice nor adds one.
  notices.record(id(0), "DTSon", write_result::write_failed);
  EXPECT_TRUE(notices.pending(id(0), "DTSon")) << "a failed write changed nothing";
  // DTSon was the only name owed to this device, so settling it frees the place that 101 takes
  // next.
  notices.record(id(1), "DTSon", write_result::done);
  notices.record(id(101), "DTSon", write_result::notice_failed);
  EXPECT_TRUE(notices.pending(id(101), "DTSon")) << "room again";
  EXPECT_FALSE(notices.pending(id(1), "DTSon"));
}

// The endpoint id becomes part of a registry key name, so each id here has to be refused before
// any key is touched.
TEST_F(AcousticsTest, EndpointIdsThatAreNoKeyNameAreRefused) {
  // The ids cover an empty name, a path below a real device, a path leading upwards, one character
  // too many, a line break in place of the last digit, and plain text. The one with the line break
  // has a digit group of the usual length, so a check of length alone would let it pass.
  const std::string ids[] = {
      "",
      std::string(headset_id) + "\\Sub",
      "..\\..\\..\\Microsoft\\Windows",
      std::string(headset_id) + "0",
      "{0.0.0.00000000}.{8a1f7c52-3d0e-4b6a-9c21-5e7f0a9b1d3\n}",
      "Headset",
  };
  for (const std::string& id : ids) {
    for (const char* path :
         {"/driver_registry/equalizer", "/driver_registry/surround", "/driver_registry/automatic_noise_reduction"}) {
      SCOPED_TRACE(id + " " + path);
      ElevatedAcoustics payload = equalizer(Equalizer::HEADSET, Equalizer::SIMPLE, {1, 2});
      // All three parts are filled in, so on each path the id is the only reason left to refuse
      // the request.
      payload.mutable_surround()->set_enabled(SurroundSound::OFF);
      payload.mutable_automatic_noise_reduction()->set_enabled(true);
      payload.set_endpoint_id(id);
      const auto done = set(path, payload);
      EXPECT_EQ(done->result_code(), Result::INVALID_ARG);
      EXPECT_EQ(done->result_what(), "Invalid endpoint id");
    }
  }
  // The hive file must not even exist, which shows that no key was created on the way to the
  // refusal.
  EXPECT_FALSE(std::filesystem::exists(winsys::registry_hive_file(winsys::HKEY_LOCAL_MACHINE)));
  EXPECT_TRUE(take_writes().empty());
}

TEST_F(AcousticsTest, NoiseReductionIsWrittenEveryTimeWithoutNotice) {
  ElevatedAcoustics payload;
  payload.set_endpoint_id(headset_id);
  // At this point the payload has an endpoint but no noise reduction part, which is refused by
  // name.
  EXPECT_EQ(set("/driver_registry/automatic_noise_reduction", payload)->result_what(),
            "Automatic Noise Reduction not present");
  for (const bool enabled : {true, true, false}) {
    payload.mutable_automatic_noise_reduction()->set_enabled(enabled);
    // Puts 7 back before each request. It is neither of the expected values, so the 1 or 0 found
    // afterwards must come from this round's write.
    store({{"NoiseReductionOn", dword(7)}});
    EXPECT_TRUE(set("/driver_registry/automatic_noise_reduction", payload)->succeeded());
    EXPECT_EQ(registry_values(headset_id), (values{{"NoiseReductionOn", dword(enabled ? 1 : 0)}}));
    // Unlike equalizer and surround values, this one is stored without telling the device.
    EXPECT_TRUE(take_notices().empty());
  }
}

TEST_F(AcousticsTest, DriverSearchIsSwitchedOnlyWhereTheSystemHasIt) {
  const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\DriverSearching";
  google::protobuf::BoolValue on;
  on.set_value(true);
  const auto missing = set("/driver_registry/automatic_driver_update", on);
  EXPECT_EQ(missing->result_code(), Result::NOT_READY);
  EXPECT_EQ(missing->result_what(), "The system has no driver search settings");
  // A non-zero result means the key still cannot be opened: the refused request did not create it.
  EXPECT_NE(winsys::registry_open_key(winsys::HKEY_LOCAL_MACHINE, key), 0u);

  ASSERT_EQ(winsys::registry_create_key(winsys::HKEY_LOCAL_MACHINE, key), 0u);
  // Writes true and then false over it, so both the first store and the overwrite are covered.
  for (const bool value : {true, false}) {
    google::protobuf::BoolValue payload;
    payload.set_value(value);
    EXPECT_TRUE(set("/driver_registry/automatic_driver_update", payload)->succeeded());
    winsys::registry_value stored;
    ASSERT_EQ(winsys::registry_get_value(winsys::HKEY_LOCAL_MACHINE, key, "SearchOrderConfig", stored), 0u);
    EXPECT_EQ(stored, dword(value ? 1 : 0));
  }
  // A message of another type than BoolValue is refused even though the key now exists.
  ElevatedAcoustics wrong;
  const auto refused = set("/driver_registry/automatic_driver_update", wrong);
  EXPECT_EQ(refused->result_code(), Result::INVALID_ARG);
  EXPECT_EQ(refused->result_what(), "Wrong payload format!");
}

// The first half makes the registry writes fail, the second lets them succeed and makes the notice
// fail. The results differ: FAULTED for a value that could not be written, except for noise
// reduction, and NOT_READY for one that was written but not announced.
TEST_F(AcousticsTest, FailedWritesAndNoticesAreReported) {
  const ElevatedAcoustics eq = equalizer(Equalizer::HEADSET, Equalizer::SIMPLE, {1, 2});
  google::protobuf::BoolValue on;
  on.set_value(true);
  ElevatedAcoustics noise;
  noise.set_endpoint_id(headset_id);
  noise.mutable_automatic_noise_reduction()->set_enabled(true);

  // A hive that is not valid is never written over: every write fails.
  std::filesystem::create_directories(root_ / "registry");
  winsys_test::write_file(winsys::registry_hive_file(winsys::HKEY_LOCAL_MACHINE), "{not a hive");
  auto done = set("/driver_registry/equalizer", eq);
  EXPECT_EQ(done->result_code(), Result::FAULTED);
  EXPECT_EQ(done->result_what(), "Unable to write BasicEqParams");
  done = set("/driver_registry/surround", surround([](SurroundSound& s) { s.set_enabled(SurroundSound::OFF); }));
  EXPECT_EQ(done->result_code(), Result::FAULTED);
  EXPECT_EQ(done->result_what(), "Unable to write SelectedSurround");
  done = set("/driver_registry/automatic_noise_reduction", noise);
  // Noise reduction reports a failed write as INVALID_ARG with its own text and also logs a line.
  EXPECT_EQ(done->result_code(), Result::INVALID_ARG);
  EXPECT_EQ(done->result_what(), "Unable to set automatic noise reduction");
  EXPECT_EQ(log_.count("Set noise reduction failed!\n"), 1u);
  done = set("/driver_registry/automatic_driver_update", on);
  EXPECT_EQ(done->result_code(), Result::FAULTED);
  EXPECT_EQ(done->result_what(), "Unable to write SearchOrderConfig");
  // The file still has its exact content after four failed requests.
  EXPECT_EQ(winsys_test::read_file(winsys::registry_hive_file(winsys::HKEY_LOCAL_MACHINE)), "{not a hive");
  EXPECT_TRUE(take_writes().empty());
  // The broken hive has to go, or the writes in the second half would fail before any notice is
  // tried.
  std::filesystem::remove(winsys::registry_hive_file(winsys::HKEY_LOCAL_MACHINE));

  // The value is written, but the device could not be told: not active, or its store refuses.
  struct notice_case {
    const char* name;
    std::string endpoint_id;
    winsys::core_audio_call call;
  };
  const notice_case notice_cases[] = {
      {"device not active", unplugged_speakers_id, winsys::core_audio_call::get_count},
      {"no enumerator", headset_id, winsys::core_audio_call::create_enumerator},
      {"store refuses the value", headset_id, winsys::core_audio_call::set_value},
      {"store refuses the commit", headset_id, winsys::core_audio_call::commit},
  };
  for (const notice_case& each : notice_cases) {
    SCOPED_TRACE(each.name);
    winsys::registry_delete_key(winsys::HKEY_LOCAL_MACHINE, device_key(each.endpoint_id));
    winsys::clear_core_audio_failures();
    // The failures are cleared just before, so only this row's call is refused.
    if (each.endpoint_id == headset_id) winsys::inject_core_audio_failure({each.call, winsys::E_FAIL, {}, {}});
    ElevatedAcoustics payload = eq;
    payload.set_endpoint_id(each.endpoint_id);
    done = set("/driver_registry/equalizer", payload);
    EXPECT_EQ(done->result_code(), Result::NOT_READY);
    EXPECT_EQ(done->result_what(), "Unable to notify the audio device of BasicEqParams");
    // The value is in the registry in spite of the error result.
    EXPECT_EQ(registry_values(each.endpoint_id), (values{{"BasicEqParams", floats({1, 2})}}));
  }
}

}  // namespace
}  // namespace vexo::driver_registry::test
