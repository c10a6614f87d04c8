// The registry-backed routes: equalizer, surround, noise reduction and the driver-search switch.
#include <google/protobuf/wrappers.pb.h>

#include <cstring>
#include <optional>

#include "audio_registry.h"
#include "driver_registry_endpoint_impl_win.h"
#include "log.h"
#include "payload_check.h"
#include "undelivered_notices.h"
#include "vexo/protocol/audio.pb.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/util/registry_key.h"
#include "vexo/util/rw_lock_guard.h"
#include "winsys/core_audio_types.h"
#include "winsys/errors.h"
#include "winsys/unicode.h"

namespace vexo::driver_registry {
namespace {

using protocol::Result;
using protocol::audio::DTSSettings;
using protocol::audio::ElevatedAcoustics;
using protocol::audio::Equalizer;
using protocol::audio::SurroundSound;

// The float nearest to 1 / 1.1: request gains from 0.0 to 1.1 become 0.0 to 1.0.
constexpr float gain_scale = 0.90909094f;

// The path carries its root's name in front. set_automatic_driver_update gives the whole path to
// registry_key for the write and uses parse_root to get the part below the root for its own open
// call.
constexpr char driver_searching_key[] =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\DriverSearching";

// One endpoint's equalizer values. set_equalizer fills one from the registry, changes a copy as
// the request asks and writes only the fields in which the two differ. `selected` is 0 for SIMPLE,
// 1 for ADVANCED and 2 for the other accepted types.
struct equalizer_state {
  std::uint32_t selected = 0;
  basic_gains basic{};
  advanced_gains advanced{};
};

// The surround counterpart, used by set_surround in the same stored and wanted pair. `selected` is
// 0 for DTS, 1 for Dolby and 2 for off.
struct surround_state {
  std::uint32_t selected = 0;
  dts_settings dts;
  dolby_settings dolby;
  speaker_gains gains{};
};

// Compares bits, not numbers: 0.0f and -0.0f count as different, and a NaN equals itself when the
// bits match. T must have no padding bytes, because memcmp would compare those too; here it is
// used on floats and on the gain arrays.
template <typename T>
bool same_bytes(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Both limits are inclusive and depend on the device: a gain of 8.0 passes for a headset but not
// for a speaker, and -15.0 the other way round. Device types other than these two have no limit
// here.
bool in_range(Equalizer::Device device, float gain) {
  switch (device) {
    case Equalizer::HEADSET:
      return gain >= -12.0f && gain <= 12.0f;
    case Equalizer::SPEAKER:
      return gain >= -20.0f && gain <= 6.0f;
    default:
      return true;
  }
}

// Presets not listed give 2, the same model GetDTSSettings assumes when DTSroomModel is not
// stored. Such a preset on an endpoint without the value therefore counts as unchanged and writes
// nothing.
std::uint32_t headset_room_model(DTSSettings::HeadsetRoomPreset room) {
  switch (room) {
    case DTSSettings::DTS_STANDARD:
    case DTSSettings::HX2E_ENTERTAINMENT:
      return 0;
    case DTSSettings::FPS:
    case DTSSettings::HX2E_GAMING:
      return 1;
    default:
      return 2;
  }
}

// The numbers do not follow a plain sequence: SS_WIDE is 4, and 3 is left for the modes not
// listed. 3 is also the value GetDTSSettings falls back to.
std::uint32_t stereo_model(DTSSettings::StereoMode mode) {
  switch (mode) {
    case DTSSettings::HX2E_OFF:
      return 0;
    case DTSSettings::HX2E_FRONT:
      return 1;
    case DTSSettings::HX2E_WIDE:
      return 2;
    case DTSSettings::SS_WIDE:
      return 4;
    default:
      return 3;
  }
}

// Speakers have two results only; the 0 that headset_room_model can give does not occur here.
std::uint32_t speaker_room_model(DTSSettings::SpeakerRoomPreset room) {
  return room == DTSSettings::GAMING ? 1 : 2;
}

// The writes of one request, in order, with the first failure among them (later writes still
// run). A value the request leaves as it is still reaches the device when its last change notice
// did not: the notice is sent again. Runs under the endpoint's writer lock.
class value_writer {
 public:
  // Both arguments are kept as references, so the notices and the id string must outlive the
  // writer. The handlers declare the id before the writer for this reason.
  value_writer(undelivered_notices& notices, const std::u16string& endpoint_id)
      : notices_(notices), endpoint_id_(endpoint_id) {}

  // `write` writes the value (with its notice) when `changed`.
  template <typename Write>
  void apply(bool changed, const char* value_name, Write write) {
    // An unchanged value with no outstanding notice costs neither a registry write nor a notice.
    if (!changed && !notices_.pending(endpoint_id_, value_name)) return;
    // An unchanged value that gets here has only its notice outstanding, so the device is notified
    // without writing the registry again, and `write` is not called.
    const write_result result = changed ? write()
                                : NotifyAudioDevice(endpoint_id_, value_name) ? write_result::done
                                                                              : write_result::notice_failed;
    notices_.record(endpoint_id_, value_name, result);
    // Only the first failure is kept. If DTSon fails to write and DolbyOn then fails to notify,
    // complete reports DTSon with FAULTED. The name is kept as a pointer, so callers must pass
    // strings that live as long as the writer, such as literals.
    if (result == write_result::done || failure_ != write_result::done) return;
    failure_ = result;
    value_name_ = value_name;
  }

  // FAULTED means the named value did not reach the registry. NOT_READY means it is stored but the
  // device was not told; repeating the request then finds the value unchanged and sends just the
  // notice.
  router::request::status complete(router::request& request) const {
    switch (failure_) {
      case write_result::write_failed:
        VEXO_DRIVER_REGISTRY_LOG_ERROR("Unable to write %s\n", value_name_);
        return request.complete(Result::FAULTED, std::string("Unable to write ") + value_name_);
      case write_result::notice_failed:
        VEXO_DRIVER_REGISTRY_LOG_ERROR("Unable to notify the audio device of %s\n", value_name_);
        return request.complete(Result::NOT_READY,
                                std::string("Unable to notify the audio device of ") + value_name_);
      default:
        return request.complete_success();
    }
  }

 private:
  undelivered_notices& notices_;
  const std::u16string& endpoint_id_;
  write_result failure_ = write_result::done;
  const char* value_name_ = "";
};

// The checks every acoustics route makes before it reads or writes: the part it needs is
// present and sound, and the endpoint id is one key name. Completes a refused request with
// INVALID_ARG and gives its status; nothing when the request may go on with `endpoint_id`.
std::optional<router::request::status> refuse(router::request& request, const ElevatedAcoustics& payload,
                                              const google::protobuf::Message* part, const char* missing_text,
                                              std::u16string& endpoint_id) {
  std::string fault;
  if (part == nullptr) {
    fault = missing_text;
  } else {
    fault = check_payload(*part);
    // The id is converted even when the part has a fault, but it is judged only when there is
    // none, so a payload fault is the one reported. AudioDeviceKey appends the id to a registry
    // path, which is why it has to be a single key name.
    endpoint_id = winsys::utf8_to_utf16(payload.endpoint_id()).value_or(u"");
    if (fault.empty() && !winsys::is_endpoint_id(endpoint_id)) fault = "Invalid endpoint id";
  }
  if (fault.empty()) return std::nullopt;
  VEXO_DRIVER_REGISTRY_LOG_ERROR("%s\n", fault.c_str());
  return request.complete(Result::INVALID_ARG, fault);
}

}  // namespace

// Works in three steps: check the request, build the wanted state from the stored one, then write
// the differences. Every refusal comes before the first write, so a refused request leaves the
// registry as it was.
router::request::status driver_registry_endpoint_impl_win::set_equalizer(const request_ptr& request) {
  ElevatedAcoustics payload;
  request->unpack_or_throw(payload);
  std::u16string id;
  if (const auto refused = refuse(*request, payload, payload.has_equalizer() ? &payload.equalizer() : nullptr,
                                  "Equalizer not present", id)) {
    return *refused;
  }
  const Equalizer& equalizer = payload.equalizer();
  if (equalizer.type() == Equalizer::INVALID) {
    VEXO_DRIVER_REGISTRY_LOG_ERROR("Invalid data retreived for EQ type\n");
    return request->complete(Result::INVALID_ARG, "Invalid data retreived for EQ type");
  }

  equalizer_state stored;
  GetSelectedEQ(id, stored.selected);
  GetBasicEqParams(id, stored.basic);
  GetAdvancedEqParams(id, stored.advanced);
  // Starting from the stored values keeps what the request does not mention: a SIMPLE request
  // leaves the advanced gains alone, and the reverse.
  equalizer_state wanted = stored;
  // Types other than SIMPLE and ADVANCED give 2. They take no gains from the request, so for them
  // only the selection can change.
  wanted.selected = equalizer.type() == Equalizer::SIMPLE ? 0 : equalizer.type() == Equalizer::ADVANCED ? 1 : 2;

  // Checks all gains before copying any and returns the text of the refusal, or an empty string
  // when the gains were taken. `count` must equal the number of slots behind `target`, since
  // std::copy does not check the room there.
  const auto take_gains = [&](const google::protobuf::RepeatedField<float>& gains, float* target, int count,
                              const char* count_text, const char* range_text) -> std::string {
    if (gains.size() != count) return count_text;
    for (const float gain : gains) {
      if (!in_range(equalizer.device_type(), gain)) return range_text;
    }
    std::copy(gains.begin(), gains.end(), target);
    return std::string();
  };
  std::string invalid;
  if (equalizer.type() == Equalizer::SIMPLE) {
    invalid = take_gains(equalizer.simple(), wanted.basic.data(), 2, "Wrong number of simple channels",
                         "Simple EQ out-of-range");
  } else if (equalizer.type() == Equalizer::ADVANCED) {
    invalid = take_gains(equalizer.advanced(), wanted.advanced.data(), 10, "Wrong number of advanced channels",
                         "Advanced EQ out-of-range");
  }
  if (!invalid.empty()) {
    VEXO_DRIVER_REGISTRY_LOG_ERROR("%s\n", invalid.c_str());
    return request->complete(Result::INVALID_ARG, invalid);
  }

  util::writer_lock_guard lock(*this);
  value_writer writer(undelivered, id);
  // Both gain sets are handled before the selection, so a newly selected equalizer already has its
  // gains in the registry when the device hears of the switch. A failed gain write does not stop
  // the selection from being written.
  writer.apply(!same_bytes(wanted.basic, stored.basic), "BasicEqParams",
               [&] { return SetBasicEqParams(id, wanted.basic); });
  writer.apply(!same_bytes(wanted.advanced, stored.advanced), "AdvancedEqParams",
               [&] { return SetAdvancedEqParams(id, wanted.advanced); });
  writer.apply(wanted.selected != stored.selected, "SelectedEQ", [&] { return SetSelectedEQ(id, wanted.selected); });
  return writer.complete(*request);
}

router::request::status driver_registry_endpoint_impl_win::set_surround(const request_ptr& request) {
  ElevatedAcoustics payload;
  request->unpack_or_throw(payload);
  std::u16string id;
  if (const auto refused = refuse(*request, payload, payload.has_surround() ? &payload.surround() : nullptr,
                                  "Surround Sound not present", id)) {
    return *refused;
  }
  const SurroundSound& surround = payload.surround();

  surround_state stored;
  GetSurroundType(id, stored.selected);
  GetDTSSettings(id, stored.dts);
  GetDolbySettings(id, stored.dolby);
  VexoVolumeCtrlRegistry::GetSpeakersVolume(id, stored.gains);
  // Models, the movie setting and gains that the request leaves out keep their stored values, and
  // so cause no write.
  surround_state wanted = stored;

  // Off resets the switches and the gains but keeps the room, stereo and movie settings for the
  // next time surround is turned on. On an endpoint with nothing stored, only SelectedSurround is
  // written: 2 differs from the fallback 0, while the switches and gains already equal their
  // fallbacks.
  if (surround.enabled() == SurroundSound::OFF) {
    wanted.selected = 2;
    wanted.dts.on = false;
    wanted.dolby.on = false;
    wanted.gains.fill(1.0f);
  } else {
    // DTS and Dolby exclude each other, so choosing one clears the other's switch. With any other
    // mode, the selection and both switches stay as stored and only the channel gains below are
    // taken.
    if (surround.mode() == SurroundSound::DTS) {
      wanted.selected = 0;
      wanted.dts.on = true;
      wanted.dolby.on = false;
      const DTSSettings& dts = surround.dts();
      // The speaker form has no stereo mode to take, so the stored stereo model stays.
      if (dts.dts_version() == DTSSettings::SPEAKER) {
        wanted.dts.room_model = speaker_room_model(dts.speaker_room());
      } else {
        wanted.dts.room_model = headset_room_model(dts.headset_room());
        wanted.dts.stereo_model = stereo_model(dts.stereo_mode());
      }
    } else if (surround.mode() == SurroundSound::DOLBY) {
      wanted.selected = 1;
      wanted.dolby.on = true;
      wanted.dts.on = false;
      const auto mode = surround.dolby().mode();
      if (mode == protocol::audio::DolbySettings::MOVIE) {
        wanted.dolby.movie = true;
      } else if (mode == protocol::audio::DolbySettings::MUSIC) {
        wanted.dolby.movie = false;
      } else {
        // An unknown Dolby mode is logged, not refused: Dolby is still selected and the stored
        // movie setting stays.
        VEXO_DRIVER_REGISTRY_LOG_ERROR("Bad dolby value!\n");
      }
    }
    for (const SurroundSound::ChannelVolume& entry : surround.volume()) {
      // A gain of 0.55 becomes about 0.5. A gain of 1.2 becomes about 1.09, which is above 1.0, so
      // that entry is skipped while the rest of the request goes on.
      const float value = entry.gain() * gain_scale;
      if (value < 0.0f || value > 1.0f) {
        VEXO_DRIVER_REGISTRY_LOG_ERROR("Bad gain value!\n");
        continue;
      }
      const int channel = entry.channel();
      // Channels outside the range are ignored. The subtraction makes FRONT_LEFT slot 0, so
      // speaker_gains needs a slot for each channel up to SIDE_RIGHT. When a channel is listed
      // twice, the last valid entry counts.
      if (channel >= SurroundSound::FRONT_LEFT && channel <= SurroundSound::SIDE_RIGHT) {
        wanted.gains[channel - SurroundSound::FRONT_LEFT] = value;
      }
    }
  }

  util::writer_lock_guard lock(*this);
  value_writer writer(undelivered, id);
  writer.apply(wanted.dts.on != stored.dts.on, "DTSon", [&] { return SetDTSstate(id, wanted.dts.on); });
  writer.apply(wanted.dolby.on != stored.dolby.on, "DolbyOn", [&] { return SetDolbyState(id, wanted.dolby.on); });
  writer.apply(wanted.selected != stored.selected, "SelectedSurround",
               [&] { return SetSurroundType(id, wanted.selected); });
  writer.apply(wanted.dts.room_model != stored.dts.room_model, "DTSroomModel",
               [&] { return SetDTSroomModel(id, wanted.dts.room_model); });
  writer.apply(wanted.dts.stereo_model != stored.dts.stereo_model, "DTSstereoModel",
               [&] { return SetDTSstereoModel(id, wanted.dts.stereo_model); });
  writer.apply(wanted.dolby.movie != stored.dolby.movie, "DolbyMovieOn",
               [&] { return SetDolbyMovie(id, wanted.dolby.movie); });
  // All speaker gains share one registry value, but SetSpeakersVolume changes one slot per call.
  // Two changed channels therefore mean two writes of the whole array and two notices. The flag
  // records whether any such write was tried.
  bool gains_changed = false;
  for (std::size_t slot = 0; slot < wanted.gains.size(); ++slot) {
    if (same_bytes(wanted.gains[slot], stored.gains[slot])) continue;
    gains_changed = true;
    writer.apply(true, "VolumeSpeakers",
                 [&] { return VexoVolumeCtrlRegistry::SetSpeakersVolume(id, slot, wanted.gains[slot]); });
  }
  // Unchanged gains: only a notice that did not arrive is sent again.
  if (!gains_changed) writer.apply(false, "VolumeSpeakers", [] { return write_result::done; });
  return writer.complete(*request);
}

// Unlike the equalizer and surround routes, this one writes without comparing to the stored value.
// NoiseReductionOn has no entry in the notice table, so no notice is sent and only a failed
// registry write can lead to the error below.
router::request::status driver_registry_endpoint_impl_win::set_automatic_noise_reduction(const request_ptr& request) {
  ElevatedAcoustics payload;
  request->unpack_or_throw(payload);
  std::u16string id;
  if (const auto refused = refuse(
          *request, payload,
          payload.has_automatic_noise_reduction() ? &payload.automatic_noise_reduction() : nullptr,
          "Automatic Noise Reduction not present", id)) {
    return *refused;
  }
  util::writer_lock_guard lock(*this);
  if (SetNoiseReductionOn(id, payload.automatic_noise_reduction().enabled()) != write_result::done) {
    VEXO_DRIVER_REGISTRY_LOG_ERROR("Set noise reduction failed!\n");
    return request->complete(Result::INVALID_ARG, "Unable to set automatic noise reduction");
  }
  return request->complete_success();
}

router::request::status driver_registry_endpoint_impl_win::set_automatic_driver_update(const request_ptr& request) {
  google::protobuf::BoolValue payload;
  request->unpack_or_throw(payload);
  util::writer_lock_guard lock(*this);
  const util::registry_key key(driver_searching_key);
  if (key.set_dword("SearchOrderConfig", payload.value() ? 1 : 0, false)) return request->complete_success();
  std::string sub_key;
  key.parse_root(&sub_key);
  // Opening the key separately tells a missing key, answered with NOT_READY, from any other reason
  // for the failed write, answered with FAULTED.
  if (winsys::registry_open_key(winsys::HKEY_LOCAL_MACHINE, sub_key) == winsys::ERROR_FILE_NOT_FOUND) {
    VEXO_DRIVER_REGISTRY_LOG_ERROR("The system has no driver search settings\n");
    return request->complete(Result::NOT_READY, "The system has no driver search settings");
  }
  VEXO_DRIVER_REGISTRY_LOG_ERROR("Unable to write SearchOrderConfig\n");
  return request->complete(Result::FAULTED, "Unable to write SearchOrderConfig");
}

}  // namespace vexo::driver_registry
