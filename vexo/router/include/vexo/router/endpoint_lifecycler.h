#pragma once
// Starts and stops endpoints through life-cycle requests ("start:<name>", "stop:<name>", verb SET)
// on their own queues, so that an endpoint's start or stop handler runs in order with its other
// requests, and lets the caller wait until every endpoint has moved, with or without a limit.
// One lifecycler serves one start or stop sequence; it is owned through a shared pointer made by
// create. start, stop and the waits run on the caller's thread; the completions run on the
// "router callback" queue and move the endpoint's state even after the lifecycler is gone.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "vexo/router/request.h"
#include "vexo/util/shared_object.h"

namespace vexo::router {

class endpoint_base;

class endpoint_lifecycler : public util::shared_object<endpoint_lifecycler> {
 public:
  using endpoint_list = std::list<std::shared_ptr<endpoint_base>>;

  // caller_request: the request on whose behalf it works (only when_done uses it); may be empty.
  static std::shared_ptr<endpoint_lifecycler> create(std::shared_ptr<request> caller_request);
  // Start or stop one endpoint and wait for it, when its state allows.
  static void start_endpoint(const std::shared_ptr<endpoint_base>& endpoint);
  static void stop_endpoint(const std::shared_ptr<endpoint_base>& endpoint);

  ~endpoint_lifecycler() override = default;

  // Starts the endpoint if it is in "init" or "stopped"; otherwise does nothing.
  virtual void start(const std::shared_ptr<endpoint_base>& endpoint) = 0;
  // Stops the endpoint if it is "started"; otherwise does nothing.
  virtual void stop(const std::shared_ptr<endpoint_base>& endpoint) = 0;
  // Waits without a limit until every endpoint has moved.
  virtual void wait() = 0;
  // Waits at most the milliseconds (0 or less: without a limit); the endpoints still moving.
  virtual endpoint_list wait_for(std::int64_t milliseconds) = 0;
  // Waits on the "background" queue, then calls done there; returns pending_detached of the
  // caller's request, for a handler to return.
  virtual request::status when_done(std::function<void()> done) = 0;
};

}  // namespace vexo::router
