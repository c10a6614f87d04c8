#pragma once
// The audio device settings provider: the router endpoint "driver_registry", whose routes write
// headset and speaker acoustics into the registry, read and write the microphones' voice-effect
// property stores, switch the system's driver search and repair the system-effects setting of
// the maker's audio endpoints. Requests run one at a time on the endpoint's queue.

#include <memory>

#include "vexo/router/endpoint_base.h"
#include "vexo/router/message_queue.h"

namespace vexo::driver_registry {

// queue may be empty: the endpoint then gets a queue of its own from the process-wide router.
std::unique_ptr<router::endpoint_base> create_endpoint(std::shared_ptr<router::message_queue> queue);

}  // namespace vexo::driver_registry
