/*
 * Passes the verb, path and prototype of each registration to the proxy and drops the handler. The
 * base queue gets an empty router pointer.
 */
#include "harvesting_queue.h"

#include <utility>

#include "vexo/router/endpoint_websocket_proxy.h"

namespace vexo::router {

harvesting_queue::harvesting_queue(endpoint_websocket_proxy& proxy)
    : message_queue_impl(std::weak_ptr<router_impl>(), "harvesting_queue"), proxy_(proxy) {}

harvesting_queue::~harvesting_queue() = default;

std::uint32_t harvesting_queue::register_handler(verb verb, const std::string& path, request_handler,
                                                 payload_prototype prototype) {
  proxy_.add_route(verb, path, std::move(prototype));
  // Every route gets this token, so it cannot tell them apart.
  return 1;
}

}  // namespace vexo::router
