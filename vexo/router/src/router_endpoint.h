#pragma once
// The router's own endpoint "router": serves GET "/routes", the list of every route the router
// knows with its payload type, a JSON example of the payload and the endpoint that serves it.
// The router makes it at its start and owns it until its stop; the endpoint holds the router
// weakly. Its handler runs on its queue like every other.

#include <memory>

#include "vexo/router/endpoint_base.h"

namespace vexo::router {

class router_impl;

class router_endpoint : public endpoint_base {
 public:
  // queue: made by the router for the endpoint.
  router_endpoint(const std::shared_ptr<router_impl>& router, std::shared_ptr<message_queue> queue);
  ~router_endpoint() override;

  void register_routes() override;
  request::status on_routes(const std::shared_ptr<request>& request);

 private:
  const std::weak_ptr<router_impl> router_;
};

}  // namespace vexo::router
