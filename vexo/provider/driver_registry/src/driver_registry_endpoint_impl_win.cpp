/*
 * Connects the endpoint's route paths to its handler methods and gives each route the message type
 * of its payload. register_routes wraps every handler in a callable that holds the endpoint's
 * address, so incoming requests run as member calls on the one object that owns the caches. The
 * sample-rate repair is answered here directly, while the other handlers are only bound.
 * create_endpoint builds the endpoint on the queue it is given.
 */
#include "driver_registry_endpoint_impl_win.h"

#include <google/protobuf/wrappers.pb.h>

#include "vexo/driver_registry/driver_registry_endpoint.h"
#include "vexo/driver_registry/repair_audio_sample_rates.h"
#include "vexo/protocol/audio.pb.h"

namespace vexo::driver_registry {

namespace microphone = protocol::microphone;

driver_registry_endpoint_impl_win::driver_registry_endpoint_impl_win(std::shared_ptr<router::message_queue> queue)
    : endpoint_base("driver_registry", std::move(queue)) {}

// Takes no lock, so no handler may still be running when the endpoint is destroyed.
driver_registry_endpoint_impl_win::~driver_registry_endpoint_impl_win() {
  effects_cache.clear();
  tovi_voice_2_cache.clear();
  tovi_voice_cache.clear();
}

void driver_registry_endpoint_impl_win::register_routes() {
  // The callable captures a bare `this`: a registered route must not be invoked after the endpoint
  // is gone. One handler signature lets every route share this wrapper.
  const auto bind = [this](status (driver_registry_endpoint_impl_win::*handler)(const request_ptr&)) {
    return [this, handler](const request_ptr& request) { return (this->*handler)(request); };
  };
  using protocol::audio::ElevatedAcoustics;
  register_set("/driver_registry/equalizer", bind(&driver_registry_endpoint_impl_win::set_equalizer),
               std::make_shared<ElevatedAcoustics>());
  register_set("/driver_registry/surround", bind(&driver_registry_endpoint_impl_win::set_surround),
               std::make_shared<ElevatedAcoustics>());
  register_set("/driver_registry/automatic_noise_reduction",
               bind(&driver_registry_endpoint_impl_win::set_automatic_noise_reduction),
               std::make_shared<ElevatedAcoustics>());
  register_set("/driver_registry/automatic_driver_update",
               bind(&driver_registry_endpoint_impl_win::set_automatic_driver_update),
               std::make_shared<google::protobuf::BoolValue>());
  // No payload type is given because the handler never unpacks one.
  register_set("/driver_registry/repair_sample_rate", bind(&driver_registry_endpoint_impl_win::on_repair_sample_rate),
               nullptr);
  // A get_set route has one handler for both verbs, which tells them apart through is_get and
  // is_set.
  register_get_set("/driver_registry/tovi_voice", bind(&driver_registry_endpoint_impl_win::tovi_voice_handler),
                   std::make_shared<microphone::ToviVoice::Update>());
  register_set("/driver_registry/tovi_voice/meter", bind(&driver_registry_endpoint_impl_win::tovi_voice_meter_handler),
               std::make_shared<microphone::ToviVoice::Meter>());
  register_set("/driver_registry/tovi_voice/meter/watch",
               bind(&driver_registry_endpoint_impl_win::tovi_voice_meter_watch_handler),
               std::make_shared<microphone::ToviVoice::Meter::Watch>());
  register_get_set("/driver_registry/tovi_voice_2", bind(&driver_registry_endpoint_impl_win::tovi_voice_2_handler),
                   std::make_shared<microphone::ToviVoice2::Update>());
  register_set("/driver_registry/tovi_voice_2/meter",
               bind(&driver_registry_endpoint_impl_win::tovi_voice_2_meter_handler),
               std::make_shared<microphone::ToviVoice2::Meter>());
  register_get_set("/driver_registry/effects", bind(&driver_registry_endpoint_impl_win::effects_handler),
                   std::make_shared<microphone::Effects::Update>());
}

router::request::status driver_registry_endpoint_impl_win::on_repair_sample_rate(const request_ptr& request) {
  // The repair returns no result, so the request succeeds even when no device was found or a
  // deletion failed.
  repair_audio_sample_rates();
  return request->complete_success();
}

// The caller owns the endpoint. Its routes exist only once register_routes has run, which the
// constructor of this class does not do.
std::unique_ptr<router::endpoint_base> create_endpoint(std::shared_ptr<router::message_queue> queue) {
  return std::make_unique<driver_registry_endpoint_impl_win>(std::move(queue));
}

}  // namespace vexo::driver_registry
