/*
 * Keeps each endpoint's acoustics as registry values under a key named after its id, below
 * HKEY_LOCAL_MACHINE. Getters accept a value only with the expected type and size and otherwise
 * supply a default. Setters create the key if needed, write the value and then touch a matching
 * property in the endpoint's property store as a change notice. The result of a setter therefore
 * tells a failed write from a stored value whose notice failed. Nothing here locks, so callers
 * must keep writers of the same endpoint apart.
 */
#include "audio_registry.h"

#include <cstring>
#include <optional>

#include "audio_enum.h"
#include "audio_trace.h"
#include "winsys/registry.h"
#include "winsys/unicode.h"

namespace vexo::driver_registry {
namespace {

// Ends in a backslash because AudioDeviceKey appends the endpoint id directly.
constexpr char devices_key[] = "Software\\Corvanta\\KELDA\\Audio Devices\\";

constexpr winsys::guid equalizer_set{0x4C4338DA, 0x9899, 0x4709, {0xA3, 0x11, 0xAB, 0x9C, 0xAC, 0x0E, 0xA7, 0xB6}};
constexpr winsys::guid surround_set{0xD57F93AE, 0x4210, 0x46B3, {0xAC, 0xFC, 0x90, 0x43, 0x7B, 0x66, 0x61, 0x52}};
constexpr winsys::guid volume_set{0xA9BC0BDC, 0x1C92, 0x4EB3, {0xBF, 0xD6, 0xE9, 0x1E, 0x27, 0x24, 0x98, 0x50}};

struct notice_key {
  const char* value_name;
  winsys::property_key key;
};
// Links a registry value to the property that announces its change. The names must match those the
// setters pass, letter for letter: a name without an entry is still written, but NotifyAudioDevice
// reports success without notifying anyone.
const notice_key notice_keys[] = {
    {"SelectedEQ", {equalizer_set, 100}},     {"BasicEqParams", {equalizer_set, 10}},
    {"AdvancedEqParams", {equalizer_set, 1}}, {"SelectedSurround", {surround_set, 1}},
    {"DolbyOn", {surround_set, 10}},          {"DolbyMovieOn", {surround_set, 11}},
    {"DTSon", {surround_set, 20}},            {"DTSroomModel", {surround_set, 21}},
    {"DTSstereoModel", {surround_set, 22}},   {"VolumeSpeakers", {volume_set, 1}},
};

// Value names compared exactly, case included.
std::optional<winsys::property_key> PropertyKeyForValue(const char* value_name) {
  for (const notice_key& each : notice_keys) {
    if (std::strcmp(each.value_name, value_name) == 0) return each.key;
  }
  return std::nullopt;
}

// Copies nothing into `data` unless the value exists with exactly the expected type and size, so
// callers can apply their fallback afterwards. A REG_BINARY value of four bytes, for example, does
// not pass as a DWORD.
bool get_value(const std::u16string& endpoint_id, const char* name, std::uint32_t type, std::size_t size,
               void* data) {
  winsys::registry_value value;
  const std::uint32_t result =
      winsys::registry_get_value(winsys::HKEY_LOCAL_MACHINE, AudioDeviceKey(endpoint_id), name, value);
  if (result != 0) {
    VEXO_AUDIO_TRACE(6, "RegGetValue", "code:%u, FAIL RegQueryValueEx(%s)\n", result, name);
    return false;
  }
  if (value.type != type || value.data.size() != size) return false;
  std::memcpy(data, value.data.data(), size);
  return true;
}

// The notice goes out only after the value is stored, so it never announces a value that is not
// there yet. If creating the key fails, the write is skipped and the trace shows the code from the
// creation.
write_result set_value(const std::u16string& endpoint_id, const char* name, const winsys::registry_value& value) {
  const std::string key = AudioDeviceKey(endpoint_id);
  std::uint32_t result = winsys::registry_create_key(winsys::HKEY_LOCAL_MACHINE, key);
  if (result == 0) result = winsys::registry_set_value(winsys::HKEY_LOCAL_MACHINE, key, name, value);
  if (result != 0) {
    VEXO_AUDIO_TRACE(2, "RegSetValue", "code:%u, FAIL RegSetValueEx(%s)\n", result, name);
    return write_result::write_failed;
  }
  return NotifyAudioDevice(endpoint_id, name) ? write_result::done : write_result::notice_failed;
}

// The length is passed explicitly because floats contain zero bytes: 0.0f is four of them, and a
// string built up to the first zero would be cut short.
std::string float_bytes(const float* values, std::size_t count) {
  // The registry keeps little-endian floats, this machine's own order.
  return std::string(reinterpret_cast<const char*>(values), count * sizeof(float));
}

// Falls back as a whole: a stored array of another size is ignored and every gain becomes
// `fallback`. The result is true either way, so a caller cannot tell a stored value from a
// default.
template <std::size_t N>
bool get_floats(const std::u16string& endpoint_id, const char* name, std::array<float, N>& gains, float fallback) {
  if (RegGetBINARYValue(endpoint_id, name, gains.data(), sizeof(float) * N)) return true;
  gains.fill(fallback);
  return true;
}

// Also returns true when the fallback was used, which is why the getters built on it cannot report
// a missing value.
bool get_dword_or(const std::u16string& endpoint_id, const char* name, std::uint32_t fallback, std::uint32_t& out) {
  if (!RegGetDWORDValue(endpoint_id, name, out)) out = fallback;
  return true;
}

}  // namespace

std::string AudioDeviceKey(const std::u16string& endpoint_id) {
  return devices_key + winsys::utf16_to_utf8(endpoint_id);
}

bool RegGetDWORDValue(const std::u16string& endpoint_id, const char* name, std::uint32_t& value) {
  return get_value(endpoint_id, name, winsys::REG_DWORD, sizeof value, &value);
}

bool RegGetBINARYValue(const std::u16string& endpoint_id, const char* name, void* data, std::size_t size) {
  return get_value(endpoint_id, name, winsys::REG_BINARY, size, data);
}

write_result RegSetDWORDValue(const std::u16string& endpoint_id, const char* name, std::uint32_t value) {
  return set_value(endpoint_id, name, winsys::make_registry_dword(value));
}

write_result RegSetBINARYValue(const std::u16string& endpoint_id, const char* name, const void* data,
                               std::size_t size) {
  return set_value(endpoint_id, name,
                   winsys::make_registry_binary(std::string(static_cast<const char*>(data), size)));
}

// Used by set_value after each write and directly by the request handlers to repeat a notice that
// did not arrive. An endpoint that is not active has no store to be found, so the notice fails
// although the registry value is in place.
bool NotifyAudioDevice(const std::u16string& endpoint_id, const char* value_name) {
  const std::optional<winsys::property_key> key = PropertyKeyForValue(value_name);
  // Values without a notice property count as notified, and COM is not entered for them.
  if (!key) return true;
  AudioEnum audio;
  if (audio.Init() < 0) return false;
  // Declared after `audio`, so the store is released before `audio` leaves COM.
  const std::unique_ptr<winsys::property_store> store = audio.GetPropertyStoreByStringId(endpoint_id);
  if (!store) return false;
  // The property is set to 0 whatever the registry value is: the key alone says which value
  // changed, and the new content is in the registry.
  const winsys::hresult set = store->set_value(*key, std::uint32_t{0});
  if (set < 0) {
    VEXO_AUDIO_TRACE(1, "NotifyAudioDevice", "code:0x%X, line:%d, FAIL SetValue(...)\n", static_cast<unsigned>(set),
                     __LINE__);
    return false;
  }
  const winsys::hresult committed = store->commit();
  if (committed < 0) {
    VEXO_AUDIO_TRACE(1, "NotifyAudioDevice", "code:0x%X, line:%d, FAIL Commit(...)\n",
                     static_cast<unsigned>(committed), __LINE__);
    return false;
  }
  return true;
}

bool GetSelectedEQ(const std::u16string& endpoint_id, std::uint32_t& selected) {
  return get_dword_or(endpoint_id, "SelectedEQ", 0, selected);
}

write_result SetSelectedEQ(const std::u16string& endpoint_id, std::uint32_t selected) {
  return RegSetDWORDValue(endpoint_id, "SelectedEQ", selected);
}

bool GetBasicEqParams(const std::u16string& endpoint_id, basic_gains& gains) {
  return get_floats(endpoint_id, "BasicEqParams", gains, 0.0f);
}

write_result SetBasicEqParams(const std::u16string& endpoint_id, const basic_gains& gains) {
  const std::string bytes = float_bytes(gains.data(), gains.size());
  return RegSetBINARYValue(endpoint_id, "BasicEqParams", bytes.data(), bytes.size());
}

bool GetAdvancedEqParams(const std::u16string& endpoint_id, advanced_gains& gains) {
  return get_floats(endpoint_id, "AdvancedEqParams", gains, 0.0f);
}

write_result SetAdvancedEqParams(const std::u16string& endpoint_id, const advanced_gains& gains) {
  const std::string bytes = float_bytes(gains.data(), gains.size());
  return RegSetBINARYValue(endpoint_id, "AdvancedEqParams", bytes.data(), bytes.size());
}

bool GetSurroundType(const std::u16string& endpoint_id, std::uint32_t& selected) {
  return get_dword_or(endpoint_id, "SelectedSurround", 0, selected);
}

write_result SetSurroundType(const std::u16string& endpoint_id, std::uint32_t selected) {
  return RegSetDWORDValue(endpoint_id, "SelectedSurround", selected);
}

// Only a stored 1 counts as on. The fallbacks 2 and 3 are the models the request handlers use for
// presets and modes they do not list.
bool GetDTSSettings(const std::u16string& endpoint_id, dts_settings& settings) {
  std::uint32_t on = 0;
  get_dword_or(endpoint_id, "DTSon", 0, on);
  settings.on = on == 1;
  get_dword_or(endpoint_id, "DTSroomModel", 2, settings.room_model);
  get_dword_or(endpoint_id, "DTSstereoModel", 3, settings.stereo_model);
  return true;
}

write_result SetDTSstate(const std::u16string& endpoint_id, bool on) {
  return RegSetDWORDValue(endpoint_id, "DTSon", on ? 1 : 0);
}

write_result SetDTSroomModel(const std::u16string& endpoint_id, std::uint32_t model) {
  return RegSetDWORDValue(endpoint_id, "DTSroomModel", model);
}

write_result SetDTSstereoModel(const std::u16string& endpoint_id, std::uint32_t model) {
  return RegSetDWORDValue(endpoint_id, "DTSstereoModel", model);
}

bool GetDolbySettings(const std::u16string& endpoint_id, dolby_settings& settings) {
  std::uint32_t on = 0;
  get_dword_or(endpoint_id, "DolbyOn", 0, on);
  settings.on = on == 1;
  // Without a stored value the movie setting is on; a stored number other than 1 reads as off.
  std::uint32_t movie = 1;
  get_dword_or(endpoint_id, "DolbyMovieOn", 1, movie);
  settings.movie = movie == 1;
  return true;
}

write_result SetDolbyState(const std::u16string& endpoint_id, bool on) {
  return RegSetDWORDValue(endpoint_id, "DolbyOn", on ? 1 : 0);
}

write_result SetDolbyMovie(const std::u16string& endpoint_id, bool movie) {
  return RegSetDWORDValue(endpoint_id, "DolbyMovieOn", movie ? 1 : 0);
}

write_result SetNoiseReductionOn(const std::u16string& endpoint_id, bool on) {
  return RegSetDWORDValue(endpoint_id, "NoiseReductionOn", on ? 1 : 0);
}

bool VexoVolumeCtrlRegistry::GetSpeakersVolume(const std::u16string& endpoint_id, speaker_gains& gains) {
  return get_floats(endpoint_id, "VolumeSpeakers", gains, 1.0f);
}

write_result VexoVolumeCtrlRegistry::SetSpeakersVolume(const std::u16string& endpoint_id, std::size_t slot,
                                                        float gain) {
  speaker_gains gains;
  GetSpeakersVolume(endpoint_id, gains);
  // at() throws for a slot outside the array, before anything is written.
  gains.at(slot) = gain;
  const std::string bytes = float_bytes(gains.data(), gains.size());
  return RegSetBINARYValue(endpoint_id, "VolumeSpeakers", bytes.data(), bytes.size());
}

}  // namespace vexo::driver_registry
