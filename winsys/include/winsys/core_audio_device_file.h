#pragma once
// The machine's audio endpoints, described by a JSON file under the machine root
// (<root>/core_audio/devices.json), so tests and a person can set up headsets and
// microphones. The enumerator reads it whenever it is created; committed property stores write
// their values back into it. Any thread may call; nothing here keeps state.
//
// The file holds one object with the list "devices"; each device has
//   "id"          its endpoint id, "{0.0.0.00000000}.{GUID}" for render and
//                 "{0.0.1.00000000}.{GUID}" for capture (unique, whatever the case);
//   "flow"        "render" or "capture", as the id says;
//   "state"       "active" (the default), "disabled", "not_present" or "unplugged";
//   "properties"  (optional) an object from property keys "{GUID},pid" to values, each an
//                 object with exactly one member that names the type: {"i4": -5}, {"ui4": 7},
//                 {"r4": 0.5} (or "NaN", "Infinity", "-Infinity"), {"lpwstr": "text"}.
// For example, a headset and its microphone:
//   {"devices": [
//     {"id": "{0.0.0.00000000}.{8a1f7c52-3d0e-4b6a-9c21-5e7f0a9b1d34}", "flow": "render",
//      "properties": {
//        "{a45c254e-df1c-4efd-8020-67d146a850e0},14": {"lpwstr": "Headset"},
//        "{83da6326-97a6-4088-9453-a1923f573b29},3":
//            {"lpwstr": "{1}.USB\\VID_1234&PID_5678&MI_00\\QZAUDIO_5678"}}},
//     {"id": "{0.0.1.00000000}.{2b6e9d10-71c4-4f38-a5e2-0c9d8b7a6f51}", "flow": "capture",
//      "state": "active",
//      "properties": {"{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293},100": {"i4": 1}}}]}
// Unknown members are refused, so a misspelt name shows. Every device's store also holds its
// endpoint GUID text (the id's last part) under {1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},4 unless
// the file sets that key. A missing file is a machine without audio devices.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "winsys/core_audio_types.h"

namespace winsys {

// One device as the file describes it.
struct audio_device_description {
  std::u16string id;
  data_flow flow = data_flow::render;
  std::uint32_t state = DEVICE_STATE_ACTIVE;
  std::map<property_key, prop_variant> properties;
};

// The key under which a device's store holds its endpoint GUID text.
constexpr property_key PKEY_AudioEndpoint_GUID{
    {0x1DA5D803, 0xD492, 0x4EDD, {0x8C, 0x23, 0xE0, 0xC0, 0xFF, 0xEE, 0x7F, 0x0E}}, 4};

// <root>/core_audio/devices.json
std::string core_audio_device_file();

// The devices of a device file's text, in file order. False with a one-line reason in `error`
// (naming the member at fault) when the text is not a valid device file.
bool parse_audio_device_file(std::string_view text, std::vector<audio_device_description>& devices,
                             std::string& error);

}  // namespace winsys
