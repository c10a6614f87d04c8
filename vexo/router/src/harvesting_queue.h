#pragma once
// The queue an endpoint is given while a proxy harvests its routes: every registration is
// recorded in the proxy instead of going to a router. Used by the harvesting thread only.

#include "message_queue_impl.h"

namespace vexo::router {

class endpoint_websocket_proxy;

class harvesting_queue : public message_queue_impl {
 public:
  explicit harvesting_queue(endpoint_websocket_proxy& proxy);
  ~harvesting_queue() override;

  // Records the route in the proxy, drops the handler; the token 1.
  std::uint32_t register_handler(verb verb, const std::string& path, request_handler handler,
                                 payload_prototype prototype) override;

 private:
  endpoint_websocket_proxy& proxy_;
};

}  // namespace vexo::router
