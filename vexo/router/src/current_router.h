#pragma once
// What the module's own code asks of the process-wide router (the facade's current instance):
// forwarding a request, and watching pending ones. Without an instance, a forwarded message is
// answered CANCELLED "system is shutting down." and watching does nothing. Any thread.

#include <memory>

#include "vexo/router/request.h"

namespace vexo::router {

void send_through_current(protocol::Message message, completion_callback completion);
void watch_with_current(const std::shared_ptr<request>& request);
void unwatch_with_current(const std::shared_ptr<request>& request);

// The text of requests cancelled because the router is down or gone.
extern const char* const shutting_down_text;
// The text of requests cancelled because their route or queue went away.
extern const char* const unregistered_text;

}  // namespace vexo::router
