/*
 * These tests drive the audio device settings endpoint through the router and call its helpers,
 * the endpoint lookup, the sample rate repair and the trace, directly. Routed cases send a
 * message, wait for the finished request and then check its result code and what is left in the
 * simulated registry or the Core Audio journal. Each test has its own machine root, so device
 * files, registry values and trace files are laid down first and the code under test runs on them
 * afterwards. Helpers that hold COM or a file sit in inner scopes, because several checks are
 * about what remains once they are destroyed.
 */
#include <google/protobuf/wrappers.pb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <tuple>

#include "audio_enum.h"
#include "audio_trace.h"
#include "driver_registry_fixture.h"
#include "vexo/driver_registry/repair_audio_sample_rates.h"
#include "vexo/protocol/audio.pb.h"
#include "vexo/protocol/microphone.pb.h"

namespace vexo::driver_registry::test {
namespace {

// Reads the router's own listing from "/routes" and keeps the entries of this endpoint. Comparing
// whole sets ignores registration order, yet an extra, missing or changed route fails the test.
TEST_F(DriverRegistryTest, RoutesAreRegisteredWithTheirVerbsAndPayloads) {
  const auto done = send(Message::GET, "/routes", nullptr);
  protocol::Routes routes;
  ASSERT_TRUE(done->unpack(routes));
  std::set<std::tuple<int, std::string, std::string>> found;
  for (const auto& route : routes.route()) {
    if (route.endpoint() == "driver_registry") found.insert({route.verb(), route.path(), route.payload()});
  }
  const std::string acoustics = "vexo.protocol.audio.ElevatedAcoustics";
  // An empty payload type is the repair route's entry; that route takes a request with a BoolValue
  // as well as one with no payload, as the next test shows.
  const std::set<std::tuple<int, std::string, std::string>> expected = {
      {Message::SET, "/driver_registry/equalizer", acoustics},
      {Message::SET, "/driver_registry/surround", acoustics},
      {Message::SET, "/driver_registry/automatic_noise_reduction", acoustics},
      {Message::SET, "/driver_registry/automatic_driver_update", "google.protobuf.BoolValue"},
      {Message::SET, "/driver_registry/repair_sample_rate", ""},
      {Message::GET, "/driver_registry/tovi_voice", "vexo.protocol.microphone.ToviVoice.Update"},
      {Message::SET, "/driver_registry/tovi_voice", "vexo.protocol.microphone.ToviVoice.Update"},
      {Message::SET, "/driver_registry/tovi_voice/meter", "vexo.protocol.microphone.ToviVoice.Meter"},
      {Message::SET, "/driver_registry/tovi_voice/meter/watch", "vexo.protocol.microphone.ToviVoice.Meter.Watch"},
      {Message::GET, "/driver_registry/tovi_voice_2", "vexo.protocol.microphone.ToviVoice2.Update"},
      {Message::SET, "/driver_registry/tovi_voice_2", "vexo.protocol.microphone.ToviVoice2.Update"},
      {Message::SET, "/driver_registry/tovi_voice_2/meter", "vexo.protocol.microphone.ToviVoice2.Meter"},
      {Message::GET, "/driver_registry/effects", "vexo.protocol.microphone.Effects.Update"},
      {Message::SET, "/driver_registry/effects", "vexo.protocol.microphone.Effects.Update"},
  };
  EXPECT_EQ(found, expected);

  // The router refuses a verb the route has none for, and a payload of another type.
  const auto refused = send(Message::GET, "/driver_registry/equalizer", nullptr);
  EXPECT_EQ(refused->result_code(), Result::INVALID_ARG);
  google::protobuf::BoolValue wrong;
  const auto wrong_type = set("/driver_registry/surround", wrong);
  EXPECT_EQ(wrong_type->result_code(), Result::INVALID_ARG);
  EXPECT_EQ(wrong_type->result_what(), "Wrong payload format!");
  // A refused request must leave no trace: the root starts fresh, so a hive file here would mean
  // something wrote to the registry.
  EXPECT_FALSE(std::filesystem::exists(winsys::registry_hive_file(winsys::HKEY_LOCAL_MACHINE)));
}

// With the device file gone, the repair has nothing to do and still succeeds, while a request that
// names an endpoint fails with INVALID_DEVICE.
TEST_F(DriverRegistryTest, WorksWithoutAudioDevices) {
  std::filesystem::remove(root_ / "core_audio/devices.json");
  google::protobuf::BoolValue payload;
  EXPECT_TRUE(set("/driver_registry/repair_sample_rate", payload)->succeeded());
  EXPECT_TRUE(send(Message::SET, "/driver_registry/repair_sample_rate", nullptr)->succeeded());
  protocol::microphone::ToviVoice::Update voice;
  voice.set_endpoint_id(first_microphone_id);
  EXPECT_EQ(send(Message::GET, "/driver_registry/tovi_voice", &voice)->result_code(), Result::INVALID_DEVICE);
  router_->stop();
}

// The repair deletes the system-effects switch of the maker's active endpoints only.
TEST_F(DriverRegistryTest, RepairDeletesTheSwitchOfTheMakersActiveEndpoints) {
  // The strings are pasted into JSON text, so each backslash is escaped twice: four in the source
  // are two in the JSON and one in the parsed value.
  struct endpoint {
    const char* guid;
    const char* state;
    const char* device_path;
    const char* guid_property;  // overrides the endpoint's GUID text when given
    bool deleted;
  };
  // After the row with no switch, the rows show that letter case and the order of the two name
  // parts do not matter, then break one condition at a time: another vendor, another driver name,
  // an unplugged state, and a GUID text that carries a further path.
  const endpoint endpoints[] = {
      {"{11111111-1111-4111-8111-111111111111}", "active", "{1}.USB\\\\VID_1234&PID_0A10\\\\QZAUDIO_0A10", nullptr,
       false},  // no switch stored
      {"{22222222-2222-4222-8222-222222222222}", "active", "{1}.usb\\\\vid_1234&pid_0a10\\\\qzaudio_0a10", nullptr,
       true},
      {"{33333333-3333-4333-8333-333333333333}", "active", "QZAUDIO_X then USB\\\\VID_1234", nullptr, true},
      {"{44444444-4444-4444-8444-444444444444}", "active", "{1}.USB\\\\VID_9999&PID_0A10\\\\QZAUDIO_0A10", nullptr,
       false},
      {"{55555555-5555-4555-8555-555555555555}", "active", "{1}.USB\\\\VID_1234&PID_0A10\\\\OTHER", nullptr, false},
      {"{66666666-6666-4666-8666-666666666666}", "unplugged", "{1}.USB\\\\VID_1234\\\\QZAUDIO_1", nullptr, false},
      {"{77777777-7777-4777-8777-777777777777}", "active", "{1}.USB\\\\VID_1234\\\\QZAUDIO_1",
       "{77777777-7777-4777-8777-777777777777}\\\\Nested", false},
  };
  std::string devices = R"({"devices": [)";
  for (const endpoint& each : endpoints) {
    // The text ends in "[" before the first device and in "}" after each later one, so this puts
    // commas only between devices.
    if (devices.back() == '}') devices += ",";
    devices += std::string(R"({"id": "{0.0.0.00000000}.)") + each.guid + R"(", "flow": "render", "state": ")" +
               each.state + R"(", "properties": {"{83da6326-97a6-4088-9453-a1923f573b29},3": {"lpwstr": ")" +
               each.device_path + "\"}";
    if (each.guid_property != nullptr) {
      devices +=
          std::string(R"(, "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},4": {"lpwstr": ")") + each.guid_property + "\"}";
    }
    devices += "}}";
  }
  devices += "]}";
  winsys_test::write_file(root_ / "core_audio/devices.json", devices);

  const std::string render = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\";
  const std::string sysfx = "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5";
  const std::string other = "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},4";
  const auto fx_key = [&](const std::string& guid) { return render + guid + "\\FxProperties"; };
  // Each endpoint gets a neighbouring value under pid 4, which must survive, and all but the first
  // get the switch under pid 5.
  for (const endpoint& each : endpoints) {
    ASSERT_EQ(winsys::registry_create_key(winsys::HKEY_LOCAL_MACHINE, fx_key(each.guid)), 0u);
    ASSERT_EQ(winsys::registry_set_value(winsys::HKEY_LOCAL_MACHINE, fx_key(each.guid), other,
                                         winsys::make_registry_dword(1)),
              0u);
    // The loop variable is a reference into the array, so comparing addresses identifies the first
    // row.
    if (&each == &endpoints[0]) continue;
    ASSERT_EQ(winsys::registry_set_value(winsys::HKEY_LOCAL_MACHINE, fx_key(each.guid), sysfx,
                                         winsys::make_registry_dword(1)),
              0u);
  }
  // This is the key the last row's GUID text would lead to if it were joined into the registry
  // path. Its switch must stay, as must the one under the plain GUID.
  const std::string nested = render + "{77777777-7777-4777-8777-777777777777}\\Nested\\FxProperties";
  ASSERT_EQ(winsys::registry_create_key(winsys::HKEY_LOCAL_MACHINE, nested), 0u);
  ASSERT_EQ(winsys::registry_set_value(winsys::HKEY_LOCAL_MACHINE, nested, sysfx, winsys::make_registry_dword(1)), 0u);

  EXPECT_TRUE(send(Message::SET, "/driver_registry/repair_sample_rate", nullptr)->succeeded());
  for (const endpoint& each : endpoints) {
    SCOPED_TRACE(each.guid);
    winsys::registry_value value;
    // The left side is true when the switch is still there. For the second row, deleted is true,
    // so the read must fail; for the fourth it is false, so the read must succeed; the first never
    // had one, so its read must fail too.
    EXPECT_EQ(winsys::registry_get_value(winsys::HKEY_LOCAL_MACHINE, fx_key(each.guid), sysfx, value) == 0,
              !each.deleted && &each != &endpoints[0]);
    EXPECT_EQ(winsys::registry_get_value(winsys::HKEY_LOCAL_MACHINE, fx_key(each.guid), other, value), 0u);
  }
  winsys::registry_value value;
  EXPECT_EQ(winsys::registry_get_value(winsys::HKEY_LOCAL_MACHINE, nested, sysfx, value), 0u);
  // The repair works on the registry alone and sets no value through a property store.
  EXPECT_TRUE(take_writes().empty());

  // Run on this thread: COM is left as it was found.
  repair_audio_sample_rates();
  EXPECT_EQ(winsys::com_state().com_count, 0u);
}

// The lookup returns null for an unplugged endpoint, for an id that differs only in letter case
// and for an empty id. The inner scopes end before the COM count is read, so the count shows that
// destruction undoes what Init did.
TEST_F(DriverRegistryTest, EndpointLookupFindsActiveEndpointsByExactId) {
  {
    AudioEnum audio;
    ASSERT_EQ(audio.Init(), winsys::S_OK);
    EXPECT_EQ(winsys::com_state().com_count, 1u);
    EXPECT_NE(audio.GetPropertyStoreByStringId(u16(headset_id)), nullptr);
    EXPECT_EQ(audio.GetPropertyStoreByStringId(u16(unplugged_speakers_id)), nullptr);
    std::string upper = first_microphone_id;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(audio.GetPropertyStoreByStringId(u16(upper)), nullptr);
    EXPECT_EQ(audio.GetPropertyStoreByStringId(u""), nullptr);
    // An endpoint that cannot be handed out hides no other.
    winsys::inject_core_audio_failure({winsys::core_audio_call::item, winsys::E_FAIL, u16(headset_id), {}});
    EXPECT_NE(audio.GetPropertyStoreByStringId(u16(first_microphone_id)), nullptr);
  }
  EXPECT_EQ(winsys::com_state().com_count, 0u);
  {
    AudioEnum audio;
    winsys::inject_init_failure(winsys::E_FAIL);
    EXPECT_EQ(audio.Init(), winsys::E_FAIL);
    // Success is put back before the lookup, so the null below comes from the failed Init and not
    // from a new failure. The final count of 0 shows the destructor does not release COM that was
    // never acquired.
    winsys::inject_init_failure(winsys::S_OK);
    EXPECT_EQ(audio.GetPropertyStoreByStringId(u16(headset_id)), nullptr);
  }
  EXPECT_EQ(winsys::com_state().com_count, 0u);
}

// Needs no router or devices, only a machine root. The trace folder is not made here, since its
// absence is one of the cases.
class AudioTraceTest : public ::testing::Test {
 protected:
  std::string folder() const { return root_ / "Vexo"; }
  std::string file() const { return root_ / "Vexo/audio.txt"; }
  winsys_test::scoped_machine_root root_;
};

TEST_F(AudioTraceTest, FileIsCreatedEmptyOnlyInAnExistingFolder) {
  {
    CMyTrace trace(folder(), 1, CMyTrace::debugger_sink);
    EXPECT_FALSE(trace.HasFile());
  }
  EXPECT_FALSE(std::filesystem::exists(folder()));

  std::filesystem::create_directory(folder());
  // Old content shows that opening the trace empties the file, even when lines go only to the
  // debugger sink.
  winsys_test::write_file(file(), "old lines\n");
  {
    CMyTrace trace(folder(), 1, CMyTrace::debugger_sink);
    EXPECT_TRUE(trace.HasFile());
    ::testing::internal::CaptureStderr();
    trace.Print(1, "AudioEnum::Init", 42, "code:0x%X, line:%d, FAIL CoInitializeEx(...)\n", 0x80004005u, 42);
    // The trace was built with level 1, so a level 2 line is dropped.
    trace.Print(2, "RegSetValue", 43, "hidden\n");
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(written.find("` 1` "), std::string::npos) << written;
    EXPECT_NE(written.find("` AudioEnum::Init(42)` code:0x80004005, line:42, FAIL CoInitializeEx(...)\n"),
              std::string::npos)
        << written;
    EXPECT_EQ(written.find("hidden"), std::string::npos);
  }
  // Still empty after two prints, because the file sink was not selected.
  EXPECT_EQ(winsys_test::read_file(file()), "");
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(AudioTraceTest, LinesAreNumberedAndCut) {
  std::filesystem::create_directory(folder());
  {
    // The sinks are bit flags, so one trace can write to both.
    CMyTrace trace(folder(), 1, CMyTrace::debugger_sink | CMyTrace::file_sink);
    trace.Print(1, "f", 1, "short\n");
    // Level 0 is dropped as well, and takes no line number: the next printed line is number 1, not
    // 2.
    trace.Print(0, "f", 2, "never\n");
    trace.Print(1, "f", 3, "%s", std::string(1000, 'x').c_str());
  }
  const std::string text = winsys_test::read_file(file());
  const std::size_t first_end = text.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_EQ(text.rfind("0` 1` ", 0), 0u) << text;
  EXPECT_NE(text.find("` f(1)` short\n"), std::string::npos);
  const std::string second = text.substr(first_end + 1);
  EXPECT_EQ(second.rfind("1` 1` ", 0), 0u);
  // The message alone is 1000 characters, so 511 for all that follows the first newline, prefix
  // included, shows the whole line is cut and not just its text.
  EXPECT_EQ(second.size(), 511u);
  EXPECT_EQ(text.find("never"), std::string::npos);
}

// With a link in the file's place, the trace reports no file and printing does nothing to the
// target, which is neither emptied on opening nor added to.
TEST_F(AudioTraceTest, LinksAreNotFollowed) {
  std::filesystem::create_directory(folder());
  const std::string victim = root_ / "victim.txt";
  winsys_test::write_file(victim, "keep me");
  ASSERT_EQ(::symlink(victim.c_str(), file().c_str()), 0);
  {
    CMyTrace trace(folder(), 1, CMyTrace::file_sink);
    EXPECT_FALSE(trace.HasFile());
    trace.Print(1, "f", 1, "line\n");
  }
  EXPECT_EQ(winsys_test::read_file(victim), "keep me");
}

}  // namespace
}  // namespace vexo::driver_registry::test
