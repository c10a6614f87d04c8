/*
 * Drives the voice, effects and meter routes of the driver registry through requests and checks
 * what reaches the simulated audio devices. A request goes out through send or set, and the test
 * then inspects the reply, the device writes taken from a journal, and sometimes the log. The
 * expected writes are lists of property numbers in order, so a changed write order fails just as a
 * missing write does. Several tests build on device state left by their own earlier steps, which
 * makes the order of statements inside a test significant. Core Audio failures are injected to
 * reach the error paths and stay active until they are cleared.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>

#include <cmath>
#include <limits>

#include "driver_registry_fixture.h"
#include "vexo/protocol/audio.pb.h"
#include "vexo/protocol/microphone.pb.h"
#include "winsys/core_audio_device.h"
#include "winsys/core_audio_device_enumerator.h"
#include "winsys/core_audio_property_store.h"

namespace vexo::driver_registry::test {
namespace {

using google::protobuf::FieldDescriptor;
using protocol::microphone::Effects;
using protocol::microphone::ToviVoice;
using protocol::microphone::ToviVoice2;

// Every number, flag and enum of the message away from its default and from each other:
// floats 1.5, 2.5, ... in field order, flags true, enums their last named value.
void fill_all(google::protobuf::Message& message, float& next) {
  // Reflection lets one function fill every payload type, so a field added to a message is filled
  // without a change here. Since next is passed by reference, nested messages continue the same
  // count: with next at 0.5 the first float is 1.5, and a float in a following submessage takes
  // the next number instead of starting again.
  const auto& reflection = *message.GetReflection();
  const auto& descriptor = *message.GetDescriptor();
  for (int i = 0; i < descriptor.field_count(); ++i) {
    const FieldDescriptor* field = descriptor.field(i);
    // A field named input_gain is skipped at every nesting level and stays at its default, so the
    // round trip built on this function says nothing about it.
    if (field->is_repeated() || field->name() == "input_gain") continue;
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_FLOAT:
        reflection.SetFloat(&message, field, next += 1.0f);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        reflection.SetBool(&message, field, true);
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        // The index picks the last declared value, but SetEnumValue wants its number, and the two
        // differ when an enum's numbers have gaps.
        reflection.SetEnumValue(&message, field,
                                field->enum_type()->value(field->enum_type()->value_count() - 1)->number());
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // MutableMessage creates the submessage when it is absent, so each nested group is present
        // in the payload even if nothing in it gets filled.
        fill_all(*reflection.MutableMessage(&message, field), next);
        break;
      // Strings and other types are left alone; this keeps the endpoint_id that the caller has
      // already set.
      default:
        break;
    }
  }
}

// The number at a dotted field path (a flag as 0 or 1, an enum as its number).
double field_at(const google::protobuf::Message& message, const std::string& path) {
  // Without a dot this is npos, and substr(0, npos) below yields the whole path, so the last
  // segment needs no special case.
  const std::size_t dot = path.find('.');
  const auto& reflection = *message.GetReflection();
  const FieldDescriptor* field = message.GetDescriptor()->FindFieldByName(path.substr(0, dot));
  EXPECT_NE(field, nullptr) << path;
  // EXPECT_NE records the failure but does not leave the function, so this return prevents a null
  // dereference. NaN compares unequal to everything, so the caller's own comparison fails as well.
  if (field == nullptr) return std::nan("");
  // For "settings.limiter.boost" this descends into settings with "limiter.boost" and then into
  // limiter with "boost". GetMessage gives the default instance for an unset submessage, so a
  // group missing from the reply reads as 0 and is not an error.
  if (dot != std::string::npos) return field_at(reflection.GetMessage(message, field), path.substr(dot + 1));
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_FLOAT:
      return reflection.GetFloat(message, field);
    case FieldDescriptor::CPPTYPE_BOOL:
      return reflection.GetBool(message, field) ? 1 : 0;
    case FieldDescriptor::CPPTYPE_ENUM:
      return reflection.GetEnumValue(message, field);
    default:
      ADD_FAILURE() << path;
      return std::nan("");
  }
}

// Both ends are included: range(101, 102) gives 101 and 102.
std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> pids;
  for (std::uint32_t pid = first; pid <= last; ++pid) pids.push_back(pid);
  return pids;
}

// Keeps the parts in the order given and does not sort them, because the expected write order is
// not ascending: the first voice route writes 500 to 509 before 200.
std::vector<std::uint32_t> join(std::initializer_list<std::vector<std::uint32_t>> parts) {
  std::vector<std::uint32_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Only the id is set, so the settings submessage is absent. The routes treat absent settings
// differently from settings that hold defaults.
template <typename Update>
Update update_of(const std::string& endpoint_id) {
  Update update;
  update.set_endpoint_id(endpoint_id);
  return update;
}

// Adds to the fixture a way to change a device without going through the endpoint, and request
// helpers that check the result code and text.
class VoiceTest : public DriverRegistryTest {
 protected:
  // Sets a value in a device's store as another program would, and forgets the journal.
  void put(const std::string& endpoint_id, const std::string& key, const winsys::prop_variant& value) {
    // A COM success code can be S_FALSE, returned when the thread is already initialized, so the
    // check accepts any non-negative result instead of S_OK alone.
    ASSERT_GE(winsys::co_initialize_ex(nullptr, winsys::COINIT_MULTITHREADED), 0);
    std::unique_ptr<winsys::audio_device_enumerator> enumerator;
    std::unique_ptr<winsys::audio_device> device;
    std::unique_ptr<winsys::property_store> store;
    ASSERT_EQ(winsys::create_device_enumerator(enumerator), winsys::S_OK);
    ASSERT_EQ(enumerator->get_device(u16(endpoint_id), device), winsys::S_OK);
    ASSERT_EQ(device->open_property_store(winsys::store_access::read_write, store), winsys::S_OK);
    ASSERT_EQ(store->set_value(*winsys::parse_property_key(key), value), winsys::S_OK);
    // Setting a value is followed by a commit here, as a failed commit leaves the device with its
    // earlier values.
    ASSERT_EQ(store->commit(), winsys::S_OK);
    winsys::co_uninitialize();
    winsys::clear_core_audio_journal();
  }

  // The reply is unpacked into the same type as the request. EXPECT is used because ASSERT cannot
  // appear in a function that returns a value, so after a failure the caller goes on with whatever
  // reply holds.
  template <typename Update>
  Update get(const std::string& path, const Update& asked) {
    const auto done = send(Message::GET, path, &asked);
    EXPECT_EQ(done->result_code(), Result::SUCCESS) << done->result_what();
    Update reply;
    EXPECT_TRUE(done->unpack(reply));
    return reply;
  }

  // Both the code and the text must match exactly, and the defaults therefore also require a
  // success to carry an empty text.
  void expect_set(const std::string& path, const google::protobuf::Message& payload, int code = Result::SUCCESS,
                  const std::string& text = "") {
    const auto done = set(path, payload);
    EXPECT_EQ(done->result_code(), code);
    EXPECT_EQ(done->result_what(), text);
  }
};

// A SET that changes every field writes every key once, in the device's order, and a GET reads
// back what was set.
TEST_F(VoiceTest, EveryKeyIsWrittenInOrderAndReadBack) {
  // Here set is the property set that prefixes the keys, and pids lists the property numbers
  // within it in the order they must be written.
  struct route_case {
    const char* path;
    std::string endpoint_id;
    const char* set;
    std::unique_ptr<google::protobuf::Message> payload;
    std::vector<std::uint32_t> pids;  // the device already holds `enabled` on: pid 100 or 1 stays
  };
  // The second and third routes share one microphone and one property set but own different
  // numbers in it, so the effects case runs on a device the voice case has already changed.
  route_case cases[] = {
      {"/driver_registry/tovi_voice", first_microphone_id, first_voice_set,
       std::make_unique<ToviVoice::Update>(update_of<ToviVoice::Update>(first_microphone_id)),
       join({range(101, 102), range(500, 509), range(200, 201), range(300, 304), range(400, 408), range(600, 605),
             range(700, 705), range(800, 802)})},
      {"/driver_registry/tovi_voice_2", second_microphone_id, second_voice_set,
       std::make_unique<ToviVoice2::Update>(update_of<ToviVoice2::Update>(second_microphone_id)),
       join({{3, 101, 103},
             range(200, 203),
             {205},
             range(300, 310),
             {312, 313, 314},
             range(404, 412),
             {414},
             range(500, 513),
             {900, 901, 902, 904}})},
      {"/driver_registry/effects", second_microphone_id, second_voice_set,
       std::make_unique<Effects::Update>(update_of<Effects::Update>(second_microphone_id)),
       join({range(600, 611),
             {613},
             {700, 701, 702, 704},
             {800, 801, 802, 804},
             {1000, 1001, 1002, 1003, 1007, 1009},
             range(1100, 1106),
             {1108}})},
  };
  for (route_case& each : cases) {
    SCOPED_TRACE(each.path);
    // Restarts for each route, so the first float of each payload is 1.5.
    float next = 0.5f;
    fill_all(*each.payload, next);
    expect_set(each.path, *each.payload);
    // The vectors are compared element by element, so an extra, missing, repeated or reordered
    // write fails.
    EXPECT_EQ(take_pids(each.set), each.pids);

    const auto done = send(Message::GET, each.path, each.payload.get());
    ASSERT_TRUE(done->succeeded());
    // The static type is only Message, so New() is what makes an empty object of the payload's
    // real type to unpack into.
    std::unique_ptr<google::protobuf::Message> reply(each.payload->New());
    ASSERT_TRUE(done->unpack(*reply));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*reply, *each.payload))
        << reply->DebugString() << "\n"
        << each.payload->DebugString();
  }
}

TEST_F(VoiceTest, KeysCarryTheirFields) {
  struct key_case {
    const char* path;
    std::string endpoint_id;
    std::string key;
    winsys::prop_variant stored;
    const char* field;
    double expected;
  };
  const std::string first = first_voice_set;
  const std::string second = second_voice_set;
  // Besides plain values, these cases pin how odd stored values read. An int32 2 reads as off for
  // keys 200 and 103, yet 2 and -1 read as on for 312 and 313. An int32 7 in key 201 and an
  // unsigned 3 in key 1007 both read as 0 instead of being converted. A vocal mode of 99 comes
  // back unchanged on a GET, although a SET with mode 99 is refused.
  const key_case cases[] = {
      {"/driver_registry/tovi_voice", first_microphone_id, first + ",501", 3.0f, "settings.voice_eq.low.gain", 3},
      {"/driver_registry/tovi_voice", first_microphone_id, first + ",502", 250.0f, "settings.voice_eq.low.frequency",
       250},
      {"/driver_registry/tovi_voice", first_microphone_id, first + ",506", 0.25f, "settings.voice_eq.mid.width", 0.25},
      {"/driver_registry/tovi_voice", first_microphone_id, first + ",800", 6.0f, "settings.limiter.boost", 6},
      {"/driver_registry/tovi_voice", first_microphone_id, first + ",200", std::int32_t{2},
       "settings.de_popper.enabled", 0},
      {"/driver_registry/tovi_voice", first_microphone_id, first + ",201", std::int32_t{7},
       "settings.de_popper.frequency", 0},
      {"/driver_registry/tovi_voice_2", second_microphone_id, second + ",500", -30.0f, "settings.de_popper.threshold",
       -30},
      {"/driver_registry/tovi_voice_2", second_microphone_id, second + ",501", -20.0f, "settings.de_esser.threshold",
       -20},
      {"/driver_registry/tovi_voice_2", second_microphone_id, second + ",405", 0.7f,
       "settings.multi_band_eq.low_band_filter.q", 0.7f},
      {"/driver_registry/tovi_voice_2", second_microphone_id, second + ",312", std::int32_t{2},
       "settings.gating_compressor.noise_gate_enabled", 1},
      {"/driver_registry/tovi_voice_2", second_microphone_id, second + ",313", std::int32_t{-1},
       "settings.gating_compressor.compressor_enabled", 1},
      {"/driver_registry/tovi_voice_2", second_microphone_id, second + ",103", std::int32_t{2},
       "settings.high_pass_filter.enabled", 0},
      {"/driver_registry/tovi_voice_2", second_microphone_id, second + ",103", std::int32_t{1},
       "settings.high_pass_filter.enabled", 1},
      {"/driver_registry/effects", second_microphone_id, second + ",602", 0.5f, "settings.vocal_changer.voice_gain_1",
       0.5},
      {"/driver_registry/effects", second_microphone_id, second + ",603", std::int32_t{99},
       "settings.vocal_changer.vocal_mode_2", 99},
      {"/driver_registry/effects", second_microphone_id, second + ",1102", std::int32_t{2},
       "settings.delay.feedback_timbre", 2},
      {"/driver_registry/effects", second_microphone_id, second + ",1007", std::uint32_t{3}, "settings.reverb.mix", 0},
  };
  for (const key_case& each : cases) {
    SCOPED_TRACE(each.key);
    put(each.endpoint_id, each.key, each.stored);
    const std::string path = each.path;
    std::unique_ptr<google::protobuf::Message> reply;
    // get is a template and needs the concrete type at compile time, so the path selects it; the
    // last branch takes any other path. A new route in the cases needs its own branch.
    if (path == "/driver_registry/tovi_voice") {
      reply = std::make_unique<ToviVoice::Update>(get(path, update_of<ToviVoice::Update>(each.endpoint_id)));
    } else if (path == "/driver_registry/tovi_voice_2") {
      reply = std::make_unique<ToviVoice2::Update>(get(path, update_of<ToviVoice2::Update>(each.endpoint_id)));
    } else {
      reply = std::make_unique<Effects::Update>(get(path, update_of<Effects::Update>(each.endpoint_id)));
    }
    // The comparison is exact. It holds for 0.7f because the expected value is also a float
    // widened to double; a plain 0.7 in the table would not be equal.
    EXPECT_EQ(field_at(*reply, each.field), each.expected);
    // Empties the key, so that the next case does not read this one's value. It does not bring
    // back a value the device held before put.
    put(each.endpoint_id, each.key, std::monostate());
  }
}

TEST_F(VoiceTest, GetRepliesWithTheDeviceOnly) {
  // The client's own fields never come back: only what the device holds.
  ToviVoice::Update asked = update_of<ToviVoice::Update>(first_microphone_id);
  // Both values are sent only so that a reply which echoed the request would differ from the
  // expected one.
  asked.mutable_settings()->set_balance(9);
  asked.mutable_settings()->set_input_gain(4);
  ToviVoice::Update expected = update_of<ToviVoice::Update>(first_microphone_id);
  expected.set_enabled(true);
  expected.mutable_settings()->set_volume(0.75f);
  // Equals also tells an unset submessage from an empty one, so the reply must not contain groups
  // the device has no values for.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(get("/driver_registry/tovi_voice", asked), expected));

  // No settings property at all: no settings in the reply.
  Effects::Update effects = get("/driver_registry/effects", update_of<Effects::Update>(first_microphone_id));
  // Presence is checked, not values: a settings message full of zeros would fail here.
  EXPECT_FALSE(effects.has_settings());
  EXPECT_EQ(effects.endpoint_id(), first_microphone_id);
  // Covers both GETs above: reading leaves nothing in the write journal.
  EXPECT_TRUE(take_writes().empty());
}

TEST_F(VoiceTest, SetsWriteOnlyWhatDiffersFromTheDevice) {
  const std::string second = second_voice_set;
  ToviVoice2::Update voice = update_of<ToviVoice2::Update>(second_microphone_id);
  voice.set_enabled(true);
  voice.mutable_settings()->mutable_hard_limiter()->set_boost(3);

  // The device holds volume 0.5: the first SET writes its default 0 too, not only the boost.
  expect_set("/driver_registry/tovi_voice_2", voice);
  // The switch is absent from the list because the device already has it on. Key 314 is there
  // because this route writes it with every SET that carries settings, changed or not.
  EXPECT_EQ(take_writes(), (std::vector<written>{{second_microphone_id, second + ",3", 0.0f},
                                                 {second_microphone_id, second + ",314", std::int32_t{1}},
                                                 {second_microphone_id, second + ",902", 3.0f}}));
  expect_set("/driver_registry/tovi_voice_2", voice);
  // Volume and boost now match the device, which leaves only the fixed write.
  EXPECT_EQ(take_pids(second), (std::vector<std::uint32_t>{314}));

  // Without settings only the switch; the cached settings stay.
  voice.clear_settings();
  voice.set_enabled(false);
  expect_set("/driver_registry/tovi_voice_2", voice);
  // The fixed write of 314 belongs to the settings and is therefore missing too; key 1 is the
  // switch going from on to off.
  EXPECT_EQ(take_pids(second), (std::vector<std::uint32_t>{1}));

  // Settings without the limiter write its defaults where the device differs.
  voice.mutable_settings()->mutable_de_esser()->set_threshold(-12);
  expect_set("/driver_registry/tovi_voice_2", voice);
  EXPECT_EQ(take_pids(second), (std::vector<std::uint32_t>{314, 501, 902}));

  // The first generation has no fixed write: an identical SET writes nothing.
  ToviVoice::Update first = update_of<ToviVoice::Update>(first_microphone_id);
  first.mutable_settings()->mutable_voice_eq()->mutable_mid()->set_width(2);
  expect_set("/driver_registry/tovi_voice", first);
  // The update leaves enabled and volume at their defaults, which differ from the device's on and
  // 0.75, so 100 and 102 are written along with the width in 506.
  EXPECT_EQ(take_pids(first_voice_set), (std::vector<std::uint32_t>{100, 102, 506}));
  expect_set("/driver_registry/tovi_voice", first);
  EXPECT_TRUE(take_writes().empty());

  // Effects: the settings' fixed write every time; without settings the five switches off.
  Effects::Update effects = update_of<Effects::Update>(second_microphone_id);
  effects.mutable_settings()->mutable_delay()->set_feedback_timbre(Effects::Delay::FEEDBACK_TIMBRE_DARK);
  effects.mutable_settings()->mutable_reverb()->set_enabled(true);
  expect_set("/driver_registry/effects", effects);
  // Key 613 is the fixed write here, 1009 the reverb switch and 1102 the feedback timbre. The
  // other fields are at their defaults and cause no writes.
  EXPECT_EQ(take_pids(second), (std::vector<std::uint32_t>{613, 1009, 1102}));
  Effects::Update off = update_of<Effects::Update>(second_microphone_id);
  // The second round sends the same update to a device whose switches are already 0, which shows
  // that these five writes do not depend on a comparison.
  for (int round = 0; round < 2; ++round) {
    expect_set("/driver_registry/effects", off);
    const std::vector<written> writes = take_writes();
    ASSERT_EQ(writes.size(), 5u);
    std::vector<std::uint32_t> pids;
    for (const written& each : writes) {
      // get_if gives null when the value holds another type, so a float 0 or an empty value fails,
      // not just a nonzero number.
      const auto* number = std::get_if<std::int32_t>(&each.value);
      EXPECT_TRUE(number != nullptr && *number == 0);
      // Keys have the form of the set, a comma and the number, so skipping the set's length plus
      // one leaves just the digits.
      pids.push_back(std::stoul(each.key.substr(second.size() + 1)));
    }
    EXPECT_EQ(pids, (std::vector<std::uint32_t>{613, 704, 804, 1009, 1108}));
  }
  // The cached reverb switch followed the zero: the same settings switch it on again.
  expect_set("/driver_registry/effects", effects);
  // The timbre in 1102 is not written again: switching off touched only the five switches, so the
  // device still holds it.
  EXPECT_EQ(take_pids(second), (std::vector<std::uint32_t>{613, 1009}));
}

TEST_F(VoiceTest, SwitchRoutesWriteEveryTime) {
  // enabled is left unset, so this is a request to turn the meter off.
  ToviVoice::Meter meter;
  meter.set_endpoint_id(first_microphone_id);
  ToviVoice::Meter::Watch watch;
  watch.set_endpoint_id(first_microphone_id);
  watch.set_expander_gain_enabled(true);
  watch.set_limiter_output_enabled(true);
  ToviVoice2::Meter meter_2;
  meter_2.set_endpoint_id(second_microphone_id);
  meter_2.set_enabled(true);
  const std::string first = first_voice_set;
  const std::string second = second_voice_set;
  // The second round repeats identical requests and must produce identical writes, which a
  // comparison with the device or a cache would suppress.
  for (int round = 0; round < 2; ++round) {
    expect_set("/driver_registry/tovi_voice/meter", meter);
    EXPECT_EQ(take_writes(), (std::vector<written>{{first_microphone_id, first + ",2", std::int32_t{0}},
                                                   {first_microphone_id, first + ",1", std::int32_t{1}}}));
    expect_set("/driver_registry/tovi_voice/meter/watch", watch);
    std::vector<written> expected;
    // All six keys are written with each request, in this order. The two flags set above appear as
    // the two ones, and the unset flags are written as explicit zeros.
    for (const auto& [pid, value] :
         std::vector<std::pair<int, int>>{{150, 0}, {152, 0}, {454, 1}, {650, 0}, {752, 0}, {854, 1}}) {
      expected.push_back({first_microphone_id, first + "," + std::to_string(pid), std::int32_t{value}});
    }
    EXPECT_EQ(take_writes(), expected);
    expect_set("/driver_registry/tovi_voice_2/meter", meter_2);
    EXPECT_EQ(take_writes(), (std::vector<written>{{second_microphone_id, second + ",2", std::int32_t{1}}}));
  }
}

TEST_F(VoiceTest, FailedWritesAreReportedAndTriedAgain) {
  const std::string second = second_voice_set;
  ToviVoice2::Update voice = update_of<ToviVoice2::Update>(second_microphone_id);
  voice.mutable_settings()->set_volume(0.25f);
  voice.mutable_settings()->mutable_de_popper()->set_release(40);
  // The failure is limited to key 3 of this one device, so the other writes of the same SET
  // succeed.
  winsys::inject_core_audio_failure({winsys::core_audio_call::set_value, winsys::E_FAIL, u16(second_microphone_id),
                                     winsys::parse_property_key(second + ",3")});
  expect_set("/driver_registry/tovi_voice_2", voice, Result::FAULTED, "Couldn't set property value");
  // The journal records the failed attempt on 3 as well, and the writes after it still happen: one
  // bad key does not stop the rest, though the request as a whole reports a fault.
  EXPECT_EQ(take_pids(second), (std::vector<std::uint32_t>{1, 3, 314, 506}));
  // The number is E_FAIL, 0x80004005, printed as a signed 32-bit integer.
  EXPECT_EQ(log_.count("Couldn't set property value with error -2147467259\n"), 1u);
  winsys::clear_core_audio_failures();
  expect_set("/driver_registry/tovi_voice_2", voice);
  // Keys 1 and 506 were stored in the first attempt and are now equal. Key 3 is due again because
  // its failed value was not remembered as written, and 314 is the fixed write.
  EXPECT_EQ(take_pids(second), (std::vector<std::uint32_t>{3, 314}));

  // A commit that fails leaves the device as it was, so everything is tried again.
  voice.mutable_settings()->set_volume(0.125f);
  // The empty device and key leave the failure unrestricted, so the commit of the next SET fails
  // after its values have been written.
  winsys::inject_core_audio_failure({winsys::core_audio_call::commit, winsys::E_FAIL, {}, {}});
  expect_set("/driver_registry/tovi_voice_2", voice, Result::FAULTED, "Couldn't commit property values");
  EXPECT_EQ(take_pids(second), (std::vector<std::uint32_t>{3, 314}));
  winsys::clear_core_audio_failures();
  // The device must still show the last committed volume, 0.25, and not the 0.125 whose commit
  // failed.
  EXPECT_EQ(
      get("/driver_registry/tovi_voice_2", update_of<ToviVoice2::Update>(second_microphone_id)).settings().volume(),
      0.25f);
  expect_set("/driver_registry/tovi_voice_2", voice);
  // Had the failed commit updated the cache, 0.125 would look already stored and key 3 would be
  // missing here.
  EXPECT_EQ(take_pids(second), (std::vector<std::uint32_t>{3, 314}));

  // The switch routes report their failures too.
  winsys::inject_core_audio_failure({winsys::core_audio_call::set_value, winsys::E_FAIL, {}, {}});
  ToviVoice2::Meter meter;
  meter.set_endpoint_id(second_microphone_id);
  expect_set("/driver_registry/tovi_voice_2/meter", meter, Result::FAULTED, "Couldn't set property value");
}

TEST_F(VoiceTest, RefusedRequestsTouchNoDevice) {
  // failing names the Core Audio call to break, if any. An empty log means that no message at all
  // may be logged.
  struct refusal_case {
    const char* name;
    const char* path;
    Message::Verb verb;
    std::unique_ptr<google::protobuf::Message> payload;
    std::optional<winsys::core_audio_call> failing;
    int code;
    std::string text;
    std::string log;
  };
  // The first voice update carries volume 0.5, which differs from the device's 0.75; the check at
  // the end of the test depends on that difference.
  const auto voice = [](const std::string& id) {
    ToviVoice::Update update = update_of<ToviVoice::Update>(id);
    update.mutable_settings()->set_volume(0.5f);
    return std::make_unique<ToviVoice::Update>(update);
  };
  const auto effects = [](int mode) {
    Effects::Update update = update_of<Effects::Update>(second_microphone_id);
    // The cast lets a number without a name, such as 99, into the message, so the refusal has to
    // come from the endpoint's own validation.
    update.mutable_settings()->mutable_vocal_changer()->set_vocal_mode_1(
        static_cast<Effects::VocalChanger::VocalMode>(mode));
    return std::make_unique<Effects::Update>(update);
  };
  const auto meter = [](const std::string& id) {
    ToviVoice::Meter update;
    update.set_endpoint_id(id);
    return std::make_unique<ToviVoice::Meter>(update);
  };
  const auto watch = [](const std::string& id) {
    ToviVoice::Meter::Watch update;
    update.set_endpoint_id(id);
    return std::make_unique<ToviVoice::Meter::Watch>(update);
  };
  const auto meter_2 = [](const std::string& id) {
    ToviVoice2::Meter update;
    update.set_endpoint_id(id);
    return std::make_unique<ToviVoice2::Meter>(update);
  };
  ToviVoice2::Update voice_2 = update_of<ToviVoice2::Update>(second_microphone_id);
  voice_2.mutable_settings()->mutable_hard_limiter()->set_boost(std::numeric_limits<float>::quiet_NaN());
  const std::string no_device = "Couldn't find the audio device";
  // Common tail of the log lines; each case puts the name of its handler in front.
  const std::string failed = "with error -2147467259\n";
  // Replies are uniform but logging is not. A missing enumerator is logged under the handler's
  // name on all routes tested except the meter watch, which stays silent, and a store that cannot
  // be opened is not logged on either route tested.
  refusal_case cases[] = {
      {"unknown id",
       "/driver_registry/tovi_voice",
       Message::GET,
       voice("{0.0.1.00000000}.{00000000-0000-0000-0000-000000000000}"),
       {},
       Result::INVALID_DEVICE,
       no_device,
       ""},
      {"empty id", "/driver_registry/tovi_voice", Message::SET, voice(""), {}, Result::INVALID_DEVICE, no_device, ""},
      {"empty id, meter",
       "/driver_registry/tovi_voice/meter",
       Message::SET,
       meter(""),
       {},
       Result::INVALID_DEVICE,
       no_device,
       ""},
      {"no enumerator", "/driver_registry/tovi_voice", Message::SET, voice(first_microphone_id),
       winsys::core_audio_call::create_enumerator, Result::INVALID_DEVICE, no_device, "tovi_voice_handler " + failed},
      {"no enumerator, meter", "/driver_registry/tovi_voice/meter", Message::SET, meter(first_microphone_id),
       winsys::core_audio_call::create_enumerator, Result::INVALID_DEVICE, no_device,
       "tovi_voice_meter_handler " + failed},
      {"no enumerator, watch", "/driver_registry/tovi_voice/meter/watch", Message::SET, watch(first_microphone_id),
       winsys::core_audio_call::create_enumerator, Result::INVALID_DEVICE, no_device, ""},
      {"no enumerator, second", "/driver_registry/tovi_voice_2", Message::GET,
       std::make_unique<ToviVoice2::Update>(update_of<ToviVoice2::Update>(second_microphone_id)),
       winsys::core_audio_call::create_enumerator, Result::INVALID_DEVICE, no_device, "tovi_voice_2_handler " + failed},
      {"no enumerator, second meter", "/driver_registry/tovi_voice_2/meter", Message::SET,
       meter_2(second_microphone_id), winsys::core_audio_call::create_enumerator, Result::INVALID_DEVICE, no_device,
       "tovi_voice_2_meter_handler " + failed},
      {"no enumerator, effects", "/driver_registry/effects", Message::SET, effects(1),
       winsys::core_audio_call::create_enumerator, Result::INVALID_DEVICE, no_device, "effects_handler " + failed},
      {"no store", "/driver_registry/tovi_voice", Message::GET, voice(first_microphone_id),
       winsys::core_audio_call::open_property_store, Result::INVALID_DEVICE, "Couldn't find property store", ""},
      {"no store, meter", "/driver_registry/tovi_voice_2/meter", Message::SET, meter_2(second_microphone_id),
       winsys::core_audio_call::open_property_store, Result::INVALID_DEVICE, "Couldn't find property store", ""},
      {"unnamed vocal mode",
       "/driver_registry/effects",
       Message::SET,
       effects(99),
       {},
       Result::INVALID_ARG,
       "Invalid value of vexo.protocol.microphone.Effects.VocalChanger.vocal_mode_1",
       ""},
      {"NaN boost",
       "/driver_registry/tovi_voice_2",
       Message::SET,
       std::make_unique<ToviVoice2::Update>(voice_2),
       {},
       Result::INVALID_ARG,
       "Invalid value of vexo.protocol.microphone.ToviVoice2.HardLimiter.boost",
       ""},
      {"payload of another type",
       "/driver_registry/effects",
       Message::SET,
       voice(second_microphone_id),
       {},
       Result::INVALID_ARG,
       "Wrong payload format!",
       ""},
  };
  for (refusal_case& each : cases) {
    SCOPED_TRACE(each.name);
    // An injected failure would otherwise carry over into the next case, including those that
    // expect no failing call.
    winsys::clear_core_audio_failures();
    if (each.failing) winsys::inject_core_audio_failure({*each.failing, winsys::E_FAIL, {}, {}});
    log_.clear();
    const auto done = send(each.verb, each.path, each.payload.get());
    EXPECT_EQ(done->result_code(), each.code);
    EXPECT_EQ(done->result_what(), each.text);
    // The whole log is compared, so an additional message fails the case just like a missing one.
    EXPECT_EQ(log_.messages(), each.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{each.log});
    EXPECT_TRUE(take_writes().empty());
  }
  // No refusal reached a cache: the first SET still compares with the device.
  winsys::clear_core_audio_failures();
  expect_set("/driver_registry/tovi_voice", *voice(first_microphone_id));
  // The refused SET with no enumerator carried this same payload. If it had reached the cache,
  // volume 0.5 would count as already written and 102 would be missing; 100 is the switch going
  // off.
  EXPECT_EQ(take_pids(first_voice_set), (std::vector<std::uint32_t>{100, 102}));
}

}  // namespace
}  // namespace vexo::driver_registry::test
