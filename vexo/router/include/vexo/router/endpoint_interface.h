#pragma once
// The face of an endpoint that the router calls: route registration at the router's start, the
// start and stop handlers run on the endpoint's own queue, and hooks around its life cycle.
// endpoint_base implements it; every endpoint derives from endpoint_base.

#include <memory>

#include "vexo/router/request.h"

namespace vexo::router {

class endpoint_interface {
 public:
  virtual ~endpoint_interface() = default;

  // Registers the endpoint's routes; called once by the router's start before any endpoint starts.
  virtual void register_routes() {}
  // On entering "starting", with the endpoint's lock held, before its queue starts.
  virtual void on_starting() {}
  // The handler of the endpoint's start request, on its queue; the endpoint is "started" once
  // the request is completed.
  virtual request::status start(const std::shared_ptr<request>& request) = 0;
  // On entering "started", on the thread that completed the start request.
  virtual void on_started() {}
  // On entering "stopping", on the thread that stops the endpoint.
  virtual void on_stopping() {}
  // The handler of the endpoint's stop request.
  virtual request::status stop(const std::shared_ptr<request>& request) = 0;
  // On entering "stopped", on the thread that completed the stop request.
  virtual void on_stopped() {}
  // Before the endpoint's routes are removed, on the thread that stops the router.
  virtual void on_unregistering() {}
};

}  // namespace vexo::router
