#pragma once
// The "driver_registry" endpoint: eleven routes over the registry and the audio endpoints'
// property stores. Requests run one at a time on the endpoint's queue; the endpoint is its own
// reader-writer lock, taken as writer around every registry or store write and every use of the
// three caches of the last voice-effect update per endpoint id and of the acoustics values whose
// change notice has yet to reach their device.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vexo/protocol/microphone.pb.h"
#include "vexo/router/endpoint_base.h"
#include "vexo/router/request.h"
#include "undelivered_notices.h"
#include "vexo/util/rw_lock.h"
#include "winsys/core_audio_types.h"

namespace vexo::driver_registry {

struct voice_key;
struct voice_route;

class driver_registry_endpoint_impl_win : public router::endpoint_base, public util::rw_lockable {
 public:
  explicit driver_registry_endpoint_impl_win(std::shared_ptr<router::message_queue> queue);
  ~driver_registry_endpoint_impl_win() override;

  void register_routes() override;

 private:
  using status = router::request::status;
  using request_ptr = std::shared_ptr<router::request>;

  // Registry-backed acoustics.
  status set_equalizer(const request_ptr& request);
  status set_surround(const request_ptr& request);
  status set_automatic_noise_reduction(const request_ptr& request);
  status set_automatic_driver_update(const request_ptr& request);
  // Sample-rate repair.
  status on_repair_sample_rate(const request_ptr& request);
  // Voice effects.
  status tovi_voice_handler(const request_ptr& request);
  status tovi_voice_meter_handler(const request_ptr& request);
  status tovi_voice_meter_watch_handler(const request_ptr& request);
  status tovi_voice_2_handler(const request_ptr& request);
  status tovi_voice_2_meter_handler(const request_ptr& request);
  status effects_handler(const request_ptr& request);

  // GET and SET of a main voice route over its cache.
  template <typename Update>
  status _voice_route(const request_ptr& request, const voice_route& route, std::map<std::string, Update>& cache,
                      const char* handler_name);
  // The fixed writes of a switch route, from the fields of `payload`.
  template <typename Payload>
  status _switch_route(const request_ptr& request, const winsys::guid& property_set, const std::vector<voice_key>& keys,
                       const char* handler_name);

  std::map<std::string, protocol::microphone::ToviVoice::Update> tovi_voice_cache;
  std::map<std::string, protocol::microphone::ToviVoice2::Update> tovi_voice_2_cache;
  std::map<std::string, protocol::microphone::Effects::Update> effects_cache;
  undelivered_notices undelivered;
};

}  // namespace vexo::driver_registry
