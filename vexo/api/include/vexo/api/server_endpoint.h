#pragma once
// The API server's own router endpoint "api": starts and stops the process-wide api::server on
// the background queue (its start completes once the server listens), declares the payload
// types of the peer-router messages the server handles itself, and keeps the list of connected
// peer routers for GET "/remote_router_connections". Handlers run on the endpoint's queue; the
// mutex guards the list.

#include <memory>
#include <mutex>

#include "vexo/protocol/api.pb.h"
#include "vexo/router/endpoint_base.h"

namespace vexo::api {

class server_endpoint : public router::endpoint_base {
 public:
  server_endpoint();
  ~server_endpoint() override = default;

  void register_routes() override;
  router::request::status start(const std::shared_ptr<router::request>& request) override;
  router::request::status stop(const std::shared_ptr<router::request>& request) override;

 private:
  router::request::status on_remote_router_connection(const std::shared_ptr<router::request>& request);
  router::request::status on_get_remote_router_connections(const std::shared_ptr<router::request>& request);

  std::mutex mutex_;
  protocol::api::remote_router_connections connections_;
};

std::shared_ptr<server_endpoint> make_server_endpoint();

}  // namespace vexo::api
