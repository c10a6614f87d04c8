#pragma once
// The queue of one endpoint: runs its requests one at a time, in push order, on the router's
// worker threads, and keeps the registration tokens of the routes registered through it. A
// handler returning pending blocks the queue until the request completes; pending_detached lets
// it go on. A request completed before its turn is dropped without its handler. Queues are made and dropped by the router (router::create_message_queue and
// router::delete_message_queue) and owned through shared pointers. Any thread may call.
// Requests still queued or in flight when the queue is deleted or destroyed are completed with
// CANCELLED.

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "vexo/router/types.h"
#include "vexo/router/request.h"
#include "vexo/util/shared_object.h"

namespace vexo::router {

class message_queue : public util::shared_object<message_queue> {
 public:
  ~message_queue() override = default;

  // Registers a route served by this queue; the token, or 0 when the router refused it.
  virtual std::uint32_t register_handler(verb verb, const std::string& path, request_handler handler,
                                         payload_prototype prototype) = 0;
  // Removes one registration; its requests still queued here are cancelled. 0 is ignored.
  virtual void unregister_endpoint(std::uint32_t token) = 0;
  // Gives one of this queue's routes a payload type, or takes its type back (null); false when
  // the route is not this queue's, or its verb and path carry another type.
  virtual bool set_payload_type(std::uint32_t token, payload_prototype prototype) = 0;
  // The tokens in registration order.
  virtual protocol::RegistrationTokens tokens() const = 0;
  virtual void unregister_all() = 0;
  virtual std::string name() const = 0;
  // Blocks until nothing is queued, current or in flight (polling every 10 ms, at least once).
  virtual void wait_until_idle() = 0;
  // Requests not started yet, oldest first.
  virtual std::list<std::shared_ptr<request>> pending_requests() const = 0;
  // Requests started and not completed, in start order.
  virtual std::list<std::shared_ptr<request>> active_requests() const = 0;
  // Lets the router serve a stopped queue again; flow_control slows pushers to a busy queue.
  virtual void start(bool flow_control) = 0;
  // Keeps the router from serving the queue (pushes still queue up); the previous started flag.
  virtual bool stop() = 0;
  virtual bool is_started() const = 0;
};

}  // namespace vexo::router
