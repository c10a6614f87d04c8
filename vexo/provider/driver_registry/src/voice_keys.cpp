/*
 * Tables tie numbered endpoint properties to fields of a protobuf message, and two functions
 * convert single values between the two by reflection. A key from one of the tables goes to
 * field_value with a message to get the value to write, or to set_field with a stored value to
 * bring it back into the message. Both resolve the key's dotted path through locate, which walks
 * the nested messages in read or in write mode. The tables are function-local statics, built on
 * the first call and unchanged afterwards, so the returned references stay valid while the program
 * runs.
 */
#include "voice_keys.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace vexo::driver_registry {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using E = voice_encoding;

// The two property sets number their keys independently: 101 is a balance in this one and a filter
// frequency in the other.
constexpr winsys::guid first_voice_set{0xBA8CAF9F, 0x6B5A, 0x4DDE, {0x83, 0x0B, 0x29, 0xE9, 0xEA, 0xF6, 0xE2, 0x93}};
// Shared by tovi_voice_2_route and effects_route, so a pid added to one of them must not be in use
// by the other. At present the first stays at 1 to 513 and 900 to 904, the second at 600 to 804
// and 1000 to 1108.
constexpr winsys::guid second_voice_set{0xB4D50347, 0x1450, 0x477F, {0xB1, 0x73, 0x56, 0xB1, 0x47, 0x70, 0x58, 0x9A}};

// The field at the end of a dotted path and the message that holds it: read through default
// instances, or made on the way when `mutable_message` is given.
struct located {
  // Filled in both modes; it is the innermost message, not the one the walk started from.
  const Message* owner = nullptr;
  // Null after a read walk, so only a caller that passed a mutable message may write through it.
  Message* mutable_owner = nullptr;
  // Belongs to the owner's type and works only with the owner's reflection.
  const FieldDescriptor* field = nullptr;
};

// Takes one path segment per pass and descends until no dot is left. For "settings.de_esser.ratio"
// it enters settings, then de_esser, and returns that message with its field ratio. A non-null
// `mutable_message` takes precedence and `message` is then never looked at, so set_field can pass
// null for it; a read needs a non-null `message`.
located locate(const Message* message, Message* mutable_message, const char* path) {
  std::string rest(path);
  for (;;) {
    const std::size_t dot = rest.find('.');
    // Without a dot, find gives npos and substr takes the whole rest, which makes the last segment
    // need no special case.
    const std::string name = rest.substr(0, dot);
    const Message& current = mutable_message != nullptr ? *mutable_message : *message;
    const FieldDescriptor* field = current.GetDescriptor()->FindFieldByName(name);
    // The tables name fields of the schema; a mismatch is a programming error.
    if (field == nullptr) throw std::logic_error("no field " + name + " in " + current.GetTypeName());
    // Returning before the descent matters: the last field is a plain value, and the reflection
    // calls below accept only singular message fields.
    if (dot == std::string::npos) return {&current, mutable_message, field};
    rest = rest.substr(dot + 1);
    if (mutable_message != nullptr) {
      // An absent sub-message comes into being here and stays present in the parent, even if the
      // field set later receives its default value.
      mutable_message = mutable_message->GetReflection()->MutableMessage(mutable_message, field);
    } else {
      // For an absent sub-message this gives the default instance, so the pointer is never null
      // and a read leaves the message as it was.
      message = &message->GetReflection()->GetMessage(*message, field);
    }
  }
}

}  // namespace

// Entries stand in write order, which is not numeric: the 500 block comes before 200. Keep that
// order when adding a key. Within a block the switch precedes its parameters, as 400 does for the
// expander. With no bare writes, a request without settings concerns only pid 100.
const voice_route& tovi_voice_route() {
  static const voice_route route{
      first_voice_set,
      {{100, "enabled", E::flag}},
      {{101, "settings.balance", E::real},
       {102, "settings.volume", E::real},
       {500, "settings.voice_eq.enabled", E::flag},
       {501, "settings.voice_eq.low.gain", E::real},
       {502, "settings.voice_eq.low.frequency", E::real},
       {503, "settings.voice_eq.low.width", E::real},
       {504, "settings.voice_eq.mid.gain", E::real},
       {505, "settings.voice_eq.mid.frequency", E::real},
       {506, "settings.voice_eq.mid.width", E::real},
       {507, "settings.voice_eq.high.gain", E::real},
       {508, "settings.voice_eq.high.frequency", E::real},
       {509, "settings.voice_eq.high.width", E::real},
       {200, "settings.de_popper.enabled", E::flag},
       {201, "settings.de_popper.frequency", E::real},
       {300, "settings.noise_reduction.enabled", E::flag},
       {301, "settings.noise_reduction.release", E::real},
       {302, "settings.noise_reduction.sensitivity", E::real},
       {303, "settings.noise_reduction.bias", E::real},
       {304, "settings.noise_reduction.attenuation_max", E::real},
       {400, "settings.expander.enabled", E::flag},
       {401, "settings.expander.attack", E::real},
       {402, "settings.expander.release", E::real},
       {403, "settings.expander.hysteresis", E::real},
       {404, "settings.expander.ratio", E::real},
       {405, "settings.expander.threshold", E::real},
       {406, "settings.expander.threshold_auto_enabled", E::flag},
       {407, "settings.expander.threshold_auto_sensibility", E::real},
       {408, "settings.expander.attenuation_max", E::real},
       {600, "settings.de_esser.enabled", E::flag},
       {601, "settings.de_esser.attack", E::real},
       {602, "settings.de_esser.release", E::real},
       {603, "settings.de_esser.ratio", E::real},
       {604, "settings.de_esser.threshold", E::real},
       {605, "settings.de_esser.frequency", E::real},
       {700, "settings.compressor.enabled", E::flag},
       {701, "settings.compressor.attack", E::real},
       {702, "settings.compressor.release", E::real},
       {703, "settings.compressor.ratio", E::real},
       {704, "settings.compressor.threshold", E::real},
       {705, "settings.compressor.makeup", E::real},
       {800, "settings.limiter.boost", E::real},
       {801, "settings.limiter.attack", E::real},
       {802, "settings.limiter.release", E::real}},
      {}};
  return route;
}

// Here a block's switch mostly follows its parameters, as 205 comes after 200 to 203. Pids 312 and
// 313 use flag_nonzero, so a stored 2 reads as on there, while the same 2 under 414 reads as off.
// Pid 314 has no field: field_value gives 1 for it whatever the message holds, and set_field
// refuses it.
const voice_route& tovi_voice_2_route() {
  static const voice_route route{
      second_voice_set,
      {{1, "enabled", E::flag}},
      {{3, "settings.volume", E::real},
       {101, "settings.high_pass_filter.frequency", E::real},
       {103, "settings.high_pass_filter.enabled", E::flag},
       {200, "settings.noise_reduction.release", E::real},
       {201, "settings.noise_reduction.sensitivity", E::real},
       {202, "settings.noise_reduction.bias", E::real},
       {203, "settings.noise_reduction.max_attenuation", E::real},
       {205, "settings.noise_reduction.enabled", E::flag},
       {300, "settings.gating_compressor.noise_gate_threshold", E::real},
       {301, "settings.gating_compressor.noise_gate_max_attenuation", E::real},
       {302, "settings.gating_compressor.noise_gate_attack", E::real},
       {303, "settings.gating_compressor.noise_gate_release", E::real},
       {304, "settings.gating_compressor.noise_gate_hold_time", E::real},
       {305, "settings.gating_compressor.compressor_threshold", E::real},
       {306, "settings.gating_compressor.compressor_ratio", E::real},
       {307, "settings.gating_compressor.compressor_pre_gain", E::real},
       {308, "settings.gating_compressor.compressor_post_gain", E::real},
       {309, "settings.gating_compressor.compressor_attack", E::real},
       {310, "settings.gating_compressor.compressor_release", E::real},
       {312, "settings.gating_compressor.noise_gate_enabled", E::flag_nonzero},
       {313, "settings.gating_compressor.compressor_enabled", E::flag_nonzero},
       {314, "", E::fixed, 1},
       {404, "settings.multi_band_eq.low_band_filter.frequency", E::real},
       {405, "settings.multi_band_eq.low_band_filter.q", E::real},
       {406, "settings.multi_band_eq.low_band_filter.gain", E::real},
       {407, "settings.multi_band_eq.mid_band_filter.frequency", E::real},
       {408, "settings.multi_band_eq.mid_band_filter.q", E::real},
       {409, "settings.multi_band_eq.mid_band_filter.gain", E::real},
       {410, "settings.multi_band_eq.high_band_filter.frequency", E::real},
       {411, "settings.multi_band_eq.high_band_filter.q", E::real},
       {412, "settings.multi_band_eq.high_band_filter.gain", E::real},
       {414, "settings.multi_band_eq.enabled", E::flag},
       {500, "settings.de_popper.threshold", E::real},
       {501, "settings.de_esser.threshold", E::real},
       {502, "settings.de_popper.frequency", E::real},
       {503, "settings.de_popper.width", E::real},
       {504, "settings.de_popper.max_attenuation", E::real},
       {505, "settings.de_popper.attack", E::real},
       {506, "settings.de_popper.release", E::real},
       {507, "settings.de_popper.enabled", E::flag},
       {508, "settings.de_esser.frequency", E::real},
       {509, "settings.de_esser.width", E::real},
       {510, "settings.de_esser.max_attenuation", E::real},
       {511, "settings.de_esser.attack", E::real},
       {512, "settings.de_esser.release", E::real},
       {513, "settings.de_esser.enabled", E::flag},
       {900, "settings.hard_limiter.attack", E::real},
       {901, "settings.hard_limiter.release", E::real},
       {902, "settings.hard_limiter.boost", E::real},
       {904, "settings.hard_limiter.enabled", E::flag}},
      {}};
  return route;
}

// There is no enabled key, so the presence of settings decides: with them 613 is written as 1,
// without them as 0. The other four bare writes keep their field paths although the value is
// fixed. Passing such a key and its 0 to set_field therefore clears, for example,
// settings.reverb.enabled in the message, while 613 has no field to update.
const voice_route& effects_route() {
  static const voice_route route{
      second_voice_set,
      {},
      {{600, "settings.vocal_changer.vocal_mode_1", E::enumeration},
       {601, "settings.vocal_changer.voice_mod_factor_1", E::real},
       {602, "settings.vocal_changer.voice_gain_1", E::real},
       {603, "settings.vocal_changer.vocal_mode_2", E::enumeration},
       {604, "settings.vocal_changer.voice_mod_factor_2", E::real},
       {605, "settings.vocal_changer.voice_gain_2", E::real},
       {606, "settings.vocal_changer.chorus_enabled", E::flag},
       {607, "settings.vocal_changer.chorus_delay", E::real},
       {608, "settings.vocal_changer.chorus_delay_mod", E::real},
       {609, "settings.vocal_changer.chorus_delay_mod_rate", E::real},
       {610, "settings.vocal_changer.chorus_pitch_mod", E::real},
       {611, "settings.vocal_changer.chorus_pitch_mod_rate", E::real},
       {613, "", E::fixed, 1},
       {700, "settings.flanger_phaser.phaser_mode", E::enumeration},
       {701, "settings.flanger_phaser.depth", E::real},
       {702, "settings.flanger_phaser.rate", E::real},
       {704, "settings.flanger_phaser.enabled", E::flag},
       {800, "settings.ring_modulation.mix", E::real},
       {801, "settings.ring_modulation.shape_mode", E::enumeration},
       {802, "settings.ring_modulation.carrier_frequency", E::real},
       {804, "settings.ring_modulation.enabled", E::flag},
       {1000, "settings.reverb.early_late_mix", E::real},
       {1001, "settings.reverb.reflection_mode", E::enumeration},
       {1002, "settings.reverb.reflection_low_pass_frequency", E::real},
       {1003, "settings.reverb.room_size", E::real},
       {1007, "settings.reverb.mix", E::real},
       {1009, "settings.reverb.enabled", E::flag},
       {1100, "settings.delay.input_mode", E::enumeration},
       {1101, "settings.delay.feedback_mode", E::enumeration},
       {1102, "settings.delay.feedback_timbre", E::enumeration},
       {1103, "settings.delay.left_delay", E::real},
       {1104, "settings.delay.right_delay", E::real},
       {1105, "settings.delay.feedback", E::real},
       {1106, "settings.delay.mix", E::real},
       {1108, "settings.delay.enabled", E::flag}},
      // The effects switch off; the cached switches follow what was written.
      {{613, "", E::fixed, 0},
       {704, "settings.flanger_phaser.enabled", E::fixed, 0},
       {804, "settings.ring_modulation.enabled", E::fixed, 0},
       {1009, "settings.reverb.enabled", E::fixed, 0},
       {1108, "settings.delay.enabled", E::fixed, 0}}};
  return route;
}

// The list holds pids only, so the caller has to supply the property set. Pid 1 comes after pid 2
// and carries 1 even when `enabled` is false, because field_value does not consult the message for
// a fixed key.
const std::vector<voice_key>& tovi_voice_meter_keys() {
  static const std::vector<voice_key> keys{{2, "enabled", E::flag}, {1, "", E::fixed, 1}};
  return keys;
}

// Six independent switches, each with its own top-level bool field, so one can be on while the
// others are off.
const std::vector<voice_key>& tovi_voice_meter_watch_keys() {
  static const std::vector<voice_key> keys{{150, "micopt_input_enabled", E::flag},
                                           {152, "micopt_output_enabled", E::flag},
                                           {454, "expander_gain_enabled", E::flag},
                                           {650, "deesser_gain_enabled", E::flag},
                                           {752, "compressor_gain_enabled", E::flag},
                                           {854, "limiter_output_enabled", E::flag}};
  return keys;
}

// Unlike tovi_voice_meter_keys, this has no constant companion write.
const std::vector<voice_key>& tovi_voice_2_meter_keys() {
  static const std::vector<voice_key> keys{{2, "enabled", E::flag}};
  return keys;
}

winsys::prop_variant field_value(const Message& message, const voice_key& key) {
  // This has to come before locate: a fixed key may have an empty path, and looking up a field
  // with an empty name would throw. It also makes the constant win over a path, so {704,
  // "settings.flanger_phaser.enabled", fixed, 0} yields 0 even if the field is true.
  if (key.encoding == E::fixed) return std::int32_t{key.fixed_value};
  const located at = locate(&message, nullptr, key.field);
  // Reflection must come from the nested owner, since the outer message's reflection does not know
  // its fields.
  const auto& reflection = *at.owner->GetReflection();
  switch (key.encoding) {
    case E::real:
      return reflection.GetFloat(*at.owner, at.field);
    case E::enumeration:
      // The explicit std::int32_t selects the integer alternative of the variant, the one
      // set_field looks for when it reads an enum or a flag.
      return std::int32_t{reflection.GetEnumValue(*at.owner, at.field)};
    default:
      // Both flag encodings end here. True becomes exactly 1, which set_field reads back as true
      // under either of them.
      return std::int32_t{reflection.GetBool(*at.owner, at.field) ? 1 : 0};
  }
}

bool set_field(Message& message, const voice_key& key, const winsys::prop_variant& value) {
  // All refusals come before locate, because its write mode creates sub-messages and a refused
  // value must leave the message untouched.
  if (key.field[0] == '\0') return false;
  const auto* number = std::get_if<std::int32_t>(&value);
  const auto* real = std::get_if<float>(&value);
  const bool is_real = key.encoding == E::real;
  // An integer 1 is refused for a real key and 1.0f for a flag; nothing is converted. Past this
  // line the pointer that the switch dereferences is not null.
  if (is_real ? real == nullptr : number == nullptr) return false;
  const located at = locate(nullptr, &message, key.field);
  const auto& reflection = *at.mutable_owner->GetReflection();
  switch (key.encoding) {
    case E::real:
      reflection.SetFloat(at.mutable_owner, at.field, *real);
      break;
    case E::enumeration:
      reflection.SetEnumValue(at.mutable_owner, at.field, *number);
      break;
    case E::flag_nonzero:
      // Any value but 0 is on, so 2 and -1 both set true.
      reflection.SetBool(at.mutable_owner, at.field, *number != 0);
      break;
    default:  // a flag, and a fixed write's value
      // Only 1 is on, so 2 sets false.
      reflection.SetBool(at.mutable_owner, at.field, *number == 1);
      break;
  }
  // True says the field was assigned, not that its value changed.
  return true;
}

// Variants holding different types compare unequal, so an integer 1 differs from 1.0f.
bool values_differ(const winsys::prop_variant& a, const winsys::prop_variant& b) { return !(a == b); }

}  // namespace vexo::driver_registry
