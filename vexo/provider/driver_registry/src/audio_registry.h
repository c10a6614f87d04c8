#pragma once
// The per-device acoustics values under HKEY_LOCAL_MACHINE "Software\Corvanta\KELDA\Audio
// Devices\<endpoint id>" and their change notices. Getters always succeed: a value that is
// missing or malformed (wrong type or size) reads as its default. Setters create the key, write
// the value and then notify the device through its property store (set to VT_UI4 0 and
// committed), and say which step failed. The caller checks the endpoint id's form first, so it
// is one key name. Stateless: any thread.

#include <array>
#include <cstdint>
#include <string>

namespace vexo::driver_registry {

enum class write_result : std::int32_t {
  done = 0,
  write_failed = 1,   // the registry refused the write
  notice_failed = 2,  // written, but the device could not be told
};

using basic_gains = std::array<float, 2>;
using advanced_gains = std::array<float, 10>;
using speaker_gains = std::array<float, 8>;

struct dts_settings {
  bool on = false;
  std::uint32_t room_model = 2;
  std::uint32_t stereo_model = 3;
};

struct dolby_settings {
  bool on = false;
  bool movie = true;
};

// The device key's path below HKEY_LOCAL_MACHINE.
std::string AudioDeviceKey(const std::u16string& endpoint_id);

// Reads a REG_DWORD of exactly 4 bytes, or a REG_BINARY of exactly `size` bytes.
bool RegGetDWORDValue(const std::u16string& endpoint_id, const char* name, std::uint32_t& value);
bool RegGetBINARYValue(const std::u16string& endpoint_id, const char* name, void* data, std::size_t size);
write_result RegSetDWORDValue(const std::u16string& endpoint_id, const char* name, std::uint32_t value);
write_result RegSetBINARYValue(const std::u16string& endpoint_id, const char* name, const void* data,
                               std::size_t size);

// Sets the change notice of the value (nothing to do for a name without one: true).
bool NotifyAudioDevice(const std::u16string& endpoint_id, const char* value_name);

bool GetSelectedEQ(const std::u16string& endpoint_id, std::uint32_t& selected);
write_result SetSelectedEQ(const std::u16string& endpoint_id, std::uint32_t selected);
bool GetBasicEqParams(const std::u16string& endpoint_id, basic_gains& gains);
write_result SetBasicEqParams(const std::u16string& endpoint_id, const basic_gains& gains);
bool GetAdvancedEqParams(const std::u16string& endpoint_id, advanced_gains& gains);
write_result SetAdvancedEqParams(const std::u16string& endpoint_id, const advanced_gains& gains);
bool GetSurroundType(const std::u16string& endpoint_id, std::uint32_t& selected);
write_result SetSurroundType(const std::u16string& endpoint_id, std::uint32_t selected);
bool GetDTSSettings(const std::u16string& endpoint_id, dts_settings& settings);
write_result SetDTSstate(const std::u16string& endpoint_id, bool on);
write_result SetDTSroomModel(const std::u16string& endpoint_id, std::uint32_t model);
write_result SetDTSstereoModel(const std::u16string& endpoint_id, std::uint32_t model);
bool GetDolbySettings(const std::u16string& endpoint_id, dolby_settings& settings);
write_result SetDolbyState(const std::u16string& endpoint_id, bool on);
write_result SetDolbyMovie(const std::u16string& endpoint_id, bool movie);
write_result SetNoiseReductionOn(const std::u16string& endpoint_id, bool on);

struct VexoVolumeCtrlRegistry {
  static bool GetSpeakersVolume(const std::u16string& endpoint_id, speaker_gains& gains);
  // Read-modify-write of all eight gains (eight 1.0 when the stored value cannot be read).
  static write_result SetSpeakersVolume(const std::u16string& endpoint_id, std::size_t slot, float gain);
};

}  // namespace vexo::driver_registry
