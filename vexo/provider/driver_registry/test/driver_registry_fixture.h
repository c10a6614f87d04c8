#pragma once
// The audio device settings endpoint's fixture: a fresh machine root with a headset and two
// microphones (first- and second-generation voice chains) in its device file, the process-wide
// router with the endpoint, started, and the records a test checks: the Core Audio journal,
// the device key's registry values and the "driver_registry" log. One test thread builds it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "LoggerTestUtil.h"
#include "router_fixture.h"
#include "scoped_machine_root.h"
#include "vexo/driver_registry/driver_registry_endpoint.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/router/future_result.h"
#include "winsys/core_audio_journal.h"
#include "winsys/core_audio_types.h"
#include "winsys/registry.h"
#include "winsys/unicode.h"

namespace vexo::driver_registry::test {

using protocol::Message;
using protocol::Result;

constexpr char headset_id[] = "{0.0.0.00000000}.{8a1f7c52-3d0e-4b6a-9c21-5e7f0a9b1d34}";
constexpr char first_microphone_id[] = "{0.0.1.00000000}.{2b6e9d10-71c4-4f38-a5e2-0c9d8b7a6f51}";
constexpr char second_microphone_id[] = "{0.0.1.00000000}.{6c7d8e9f-0a1b-4c2d-8e3f-4a5b6c7d8e9f}";
constexpr char unplugged_speakers_id[] = "{0.0.0.00000000}.{5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b}";

constexpr char first_voice_set[] = "{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293}";
constexpr char second_voice_set[] = "{b4d50347-1450-477f-b173-56b14770589a}";

// The headset is the maker's (its device path names the vendor and the driver); the first
// microphone holds a few first-generation values, the second a few second-generation ones.
constexpr char devices_json[] = R"({"devices": [
  {"id": "{0.0.0.00000000}.{8a1f7c52-3d0e-4b6a-9c21-5e7f0a9b1d34}", "flow": "render",
   "properties": {"{83da6326-97a6-4088-9453-a1923f573b29},3":
                      {"lpwstr": "{1}.USB\\VID_1234&PID_0A10&MI_00\\QZAUDIO_0A10"}}},
  {"id": "{0.0.1.00000000}.{2b6e9d10-71c4-4f38-a5e2-0c9d8b7a6f51}", "flow": "capture",
   "properties": {"{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293},100": {"i4": 1},
                  "{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293},102": {"r4": 0.75}}},
  {"id": "{0.0.1.00000000}.{6c7d8e9f-0a1b-4c2d-8e3f-4a5b6c7d8e9f}", "flow": "capture",
   "properties": {"{b4d50347-1450-477f-b173-56b14770589a},1": {"i4": 1},
                  "{b4d50347-1450-477f-b173-56b14770589a},3": {"r4": 0.5}}},
  {"id": "{0.0.0.00000000}.{5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b}", "flow": "render",
   "state": "unplugged"}
]})";

inline std::u16string u16(const std::string& text) { return winsys::utf8_to_utf16(text).value(); }

inline std::string device_key(const std::string& endpoint_id) {
  return "Software\\Corvanta\\KELDA\\Audio Devices\\" + endpoint_id;
}

// One journaled write as a test reads it: its property "{set},pid" and value.
struct written {
  std::string device;
  std::string key;
  winsys::prop_variant value;
  bool operator==(const written& other) const {
    return device == other.device && key == other.key && value == other.value;
  }
};

inline std::ostream& operator<<(std::ostream& out, const written& write) {
  out << write.device << " " << write.key << " = ";
  std::visit(
      [&out](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out << "(empty)";
        } else if constexpr (std::is_same_v<T, std::u16string>) {
          out << winsys::utf16_to_utf8(value);
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
          out << value << "u";
        } else {
          out << value;
        }
      },
      write.value);
  return out;
}

inline Message message(Message::Verb verb, const std::string& path, const google::protobuf::Message* payload) {
  Message made;
  made.set_verb(verb);
  made.set_path(path);
  if (payload != nullptr) made.mutable_payload()->PackFrom(*payload);
  return made;
}

// What the provider logs under "driver_registry", recorded at Info and above.
class provider_log : public ostrel::util::test::GlobalSink {
 public:
  provider_log() : GlobalSink("driver_registry") {
    ostrel::util::GlobalLoggerMgr::Instance().Reset(ostrel::util::LoggerMgr::Info, ostrel::util::LoggerMgr::All, 0,
                                                    false, "GlobalLoggerMgr", -1, 0xFFFFFFFFu);
  }
  // The messages logged since the last clear.
  std::vector<std::string> messages() {
    std::vector<std::string> found;
    const auto written = Written();
    for (std::size_t i = skipped_; i < written.size(); ++i) found.push_back(written[i].message);
    return found;
  }
  void clear() { skipped_ = Written().size(); }
  std::size_t count(const std::string& message) {
    std::size_t n = 0;
    for (const auto& each : messages()) n += each == message ? 1 : 0;
    return n;
  }

 private:
  std::size_t skipped_ = 0;
};

class DriverRegistryTest : public ::testing::Test {
 protected:
  DriverRegistryTest() {
    std::filesystem::create_directories(root_ / "core_audio");
    winsys_test::write_file(root_ / "core_audio/devices.json", devices_json);
    winsys::clear_core_audio_journal();
    winsys::clear_core_audio_failures();
    router::router::register_endpoint(std::shared_ptr<router::endpoint_base>(create_endpoint(nullptr)));
    router_->start();
  }
  ~DriverRegistryTest() override {
    winsys::clear_core_audio_failures();
    winsys::clear_core_audio_journal();
  }

  std::shared_ptr<router::request> send(Message::Verb verb, const std::string& path,
                                        const google::protobuf::Message* payload) {
    return router_->send_future(message(verb, path, payload))->get();
  }
  std::shared_ptr<router::request> set(const std::string& path, const google::protobuf::Message& payload) {
    return send(Message::SET, path, &payload);
  }

  // The property writes journaled since the last call, and the commits' results.
  std::vector<written> take_writes() {
    std::vector<written> writes;
    for (const auto& entry : winsys::core_audio_journal()) {
      if (entry.operation != winsys::core_audio_operation::set_value) continue;
      writes.push_back({winsys::utf16_to_utf8(entry.device_id), winsys::format_property_key(entry.key), entry.value});
    }
    winsys::clear_core_audio_journal();
    return writes;
  }
  // The pids written to one property set since the last call.
  std::vector<std::uint32_t> take_pids(const std::string& set) {
    std::vector<std::uint32_t> pids;
    for (const written& each : take_writes()) {
      if (each.key.rfind(set + ",", 0) == 0) pids.push_back(std::stoul(each.key.substr(set.size() + 1)));
    }
    return pids;
  }

  // The device key's values by name.
  std::map<std::string, winsys::registry_value> registry_values(const std::string& endpoint_id) {
    std::vector<std::pair<std::string, winsys::registry_value>> values;
    winsys::registry_enum_values(winsys::HKEY_LOCAL_MACHINE, device_key(endpoint_id), values);
    return {values.begin(), values.end()};
  }

  winsys_test::scoped_machine_root root_;
  provider_log log_;
  router::test::router_scope router_;
};

}  // namespace vexo::driver_registry::test
