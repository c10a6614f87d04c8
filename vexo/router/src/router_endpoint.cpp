/*
 * Answers GET /routes by asking the router for its routes and completing the request with them as
 * payload, or with FAULTED once the router is gone.
 */
#include "router_endpoint.h"

#include <utility>

#include "router_impl.h"
#include "vexo/protocol/message.pb.h"

namespace vexo::router {

router_endpoint::router_endpoint(const std::shared_ptr<router_impl>& router, std::shared_ptr<message_queue> queue)
    : endpoint_base("router", std::move(queue)), router_(router) {}

router_endpoint::~router_endpoint() = default;

void router_endpoint::register_routes() {
  register_get(
      "/routes", [this](const std::shared_ptr<request>& asked) { return on_routes(asked); },
      std::make_shared<protocol::Routes>());
}

request::status router_endpoint::on_routes(const std::shared_ptr<request>& asked) {
  protocol::Routes routes;
  // Locking the weak pointer keeps the router alive for the length of the call; it may have gone
  // while the request was queued.
  const std::shared_ptr<router_impl> router = router_.lock();
  if (!router) {
    return asked->complete(protocol::Result::FAULTED, "Router has disappeared in router_endpoint::on_routes()!\n");
  }
  router->get_routes(routes);
  return asked->complete(routes);
}

}  // namespace vexo::router
