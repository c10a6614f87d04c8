// Payloads of the audio device settings routes as a client sends them (the first byte picks the
// route's type, the rest is its wire form): the check of values and the reading of every
// property key's field never fail on any message the schema admits.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "payload_check.h"
#include "vexo/protocol/audio.pb.h"
#include "vexo/protocol/microphone.pb.h"
#include "voice_keys.h"

namespace {

using vexo::driver_registry::voice_key;
using vexo::driver_registry::voice_route;

void read_keys(const google::protobuf::Message& message, const std::vector<voice_key>& keys) {
  for (const voice_key& key : keys) vexo::driver_registry::field_value(message, key);
}

void read_route(const google::protobuf::Message& message, const voice_route& route) {
  read_keys(message, route.enabled_keys);
  read_keys(message, route.settings_keys);
  read_keys(message, route.bare_writes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  namespace microphone = vexo::protocol::microphone;
  std::unique_ptr<google::protobuf::Message> message;
  const voice_route* route = nullptr;
  switch (data[0] % 4) {
    case 0:
      message = std::make_unique<vexo::protocol::audio::ElevatedAcoustics>();
      break;
    case 1:
      message = std::make_unique<microphone::ToviVoice::Update>();
      route = &vexo::driver_registry::tovi_voice_route();
      break;
    case 2:
      message = std::make_unique<microphone::ToviVoice2::Update>();
      route = &vexo::driver_registry::tovi_voice_2_route();
      break;
    default:
      message = std::make_unique<microphone::Effects::Update>();
      route = &vexo::driver_registry::effects_route();
      break;
  }
  if (!message->ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;
  vexo::driver_registry::check_payload(*message);
  if (route != nullptr) read_route(*message, *route);
  return 0;
}
