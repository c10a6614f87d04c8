#pragma once
// Where the microphones' voice-effect parameters live in an endpoint's property store: for each
// route the property keys in write order, the message field each one carries (a dotted path) and
// its encoding, and the fixed switch writes. Also the conversions between fields and property
// values. Constant tables and pure functions: any thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "winsys/core_audio_types.h"

namespace google::protobuf {
class Message;
}

namespace vexo::driver_registry {

enum class voice_encoding : std::uint32_t {
  flag = 1,          // bool as VT_I4 1 or 0; read true only at exactly 1
  flag_nonzero = 2,  // the same, read true for any non-zero value
  real = 3,          // float as VT_R4
  enumeration = 4,   // enum number as VT_I4, read back unchecked
  fixed = 5,         // the constant `fixed_value` as VT_I4, never read
};

struct voice_key {
  std::uint32_t pid;
  const char* field;  // dotted path in the route's message; empty for a fixed write of no field
  voice_encoding encoding;
  std::int32_t fixed_value = 0;
};

struct voice_route {
  winsys::guid property_set;
  std::vector<voice_key> enabled_keys;   // compared with or without settings
  std::vector<voice_key> settings_keys;  // compared (or fixed) when the request carries settings
  std::vector<voice_key> bare_writes;    // fixed writes when it carries none
};

const voice_route& tovi_voice_route();
const voice_route& tovi_voice_2_route();
const voice_route& effects_route();

// The fixed writes of the switch routes; their fields belong to the switch message.
const std::vector<voice_key>& tovi_voice_meter_keys();
const std::vector<voice_key>& tovi_voice_meter_watch_keys();
const std::vector<voice_key>& tovi_voice_2_meter_keys();

// The property value a key writes from a message: the field's value (an absent sub-message
// counts as its defaults) or the fixed constant.
winsys::prop_variant field_value(const google::protobuf::Message& message, const voice_key& key);

// Sets the key's field from a property value of the key's type; false (nothing changed) for a
// value of another type or a key without a field.
bool set_field(google::protobuf::Message& message, const voice_key& key, const winsys::prop_variant& value);

// True when two property values of one key differ (a NaN always differs; 0 and -0 do not).
bool values_differ(const winsys::prop_variant& a, const winsys::prop_variant& b);

}  // namespace vexo::driver_registry
