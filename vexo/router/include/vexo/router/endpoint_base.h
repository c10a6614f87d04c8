#pragma once
// The base of every endpoint: a name, one message queue on which all its requests run one at a
// time, the handlers it registered with the router by verb and path, and its life cycle
// "init" -> "starting" -> "started" -> "stopping" -> "stopped" (-> "starting" again), which the
// router drives through start and stop requests on the endpoint's own queue.
// Endpoints are owned through std::shared_ptr<endpoint_base>. Any thread may call; the endpoint's
// recursive lock guards the queue pointer, the handler map and the life cycle. Handlers
// registered with add_handler run on router workers without that lock; dispatched handlers run
// with it. An endpoint made without a queue needs the process-wide router to exist, and deletes
// its queue through the router when destroyed.
//
//   class clock_endpoint : public vexo::router::endpoint_base {
//    public:
//     clock_endpoint() : endpoint_base("clock", nullptr) {}
//     void register_routes() override {
//       register_get("/clock/now", [this](const auto& r) { return on_now(r); }, std::make_shared<Time>());
//     }
//   };

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vexo/router/endpoint_interface.h"
#include "vexo/router/types.h"
#include "vexo/router/request.h"
#include "vexo/util/rw_lock.h"
#include "vexo/util/rw_lock_guard.h"
#include "vexo/util/state.h"

namespace vexo::router {

class endpoint_base : public endpoint_interface, public std::enable_shared_from_this<endpoint_base> {
 public:
  struct handler_entry {
    request_handler handler;
    std::uint32_t token = 0;
  };

  // queue may be empty: then the endpoint makes its own, named after it, through the router.
  // Throws std::logic_error when it must make one and no router exists.
  endpoint_base(const std::string& name, std::shared_ptr<message_queue> queue);
  ~endpoint_base() override;
  endpoint_base(const endpoint_base&) = delete;
  endpoint_base& operator=(const endpoint_base&) = delete;

  // Complete the life-cycle request with SUCCESS.
  request::status start(const std::shared_ptr<request>& request) override;
  request::status stop(const std::shared_ptr<request>& request) override;
  // Waits until the endpoint's queue is idle (without holding the endpoint's lock).
  virtual void wait_until_idle();

  std::string name() const { return name_; }
  std::shared_ptr<message_queue> queue() const;
  void set_queue(std::shared_ptr<message_queue> queue);
  protocol::RegistrationTokens tokens() const;
  // The name of the current life-cycle state.
  std::string state_name() const;
  void push_request(const std::shared_ptr<request>& request);

  // Life-cycle triggers; each true when the state moved.
  bool can_start();
  bool mark_started();
  bool can_stop();
  bool mark_stopped();
  // The endpoint starts (stops) itself through a request on its own queue.
  void start();
  void stop();

  // Registration: a registration the router refuses (a second GET or SET handler on a path, an
  // empty path or handler) leaves no trace. The prototype declares the payload type of the route.
  void add_handler(verb verb, const std::string& path, request_handler handler, payload_prototype prototype);
  void add_handler(const std::vector<verb>& verbs, const std::string& path, request_handler handler,
                   payload_prototype prototype);
  void register_get(const std::string& path, request_handler handler, payload_prototype prototype);
  void register_set(const std::string& path, request_handler handler, payload_prototype prototype);
  void register_remove(const std::string& path, request_handler handler, payload_prototype prototype);
  void register_get_set(const std::string& path, request_handler handler, payload_prototype prototype);
  void register_get_set_remove(const std::string& path, request_handler handler, payload_prototype prototype);
  void register_set_remove(const std::string& path, request_handler handler, payload_prototype prototype);
  // Declares a broadcast the endpoint sends (its payload type), without a handler.
  void register_broadcast(const std::string& path, payload_prototype prototype);
  // The handler receives every BROADCAST sent to the path.
  void register_subscription(const std::string& path, request_handler handler);
  // As add_handler, but the endpoint's dispatch stands in for the handler at the router and
  // calls it with the endpoint's lock and dispatch lock held.
  void add_dispatched_handler(verb verb, const std::string& path, request_handler handler,
                              payload_prototype prototype);
  void add_dispatched_handler(const std::vector<verb>& verbs, const std::string& path, request_handler handler,
                              payload_prototype prototype);
  // A copy of the entry, or one with an empty handler and token 0. The caller holds the lock.
  handler_entry find_handler(verb verb, const std::string& path) const;
  void unregister_handler(verb verb, const std::string& path);
  void unregister_handler(const std::vector<verb>& verbs, const std::string& path);
  // on_unregistering, then removes every registration of the endpoint.
  void unregister_all();

 private:
  // The core of every registration: handler_for_router goes to the router, handler to the map.
  void _register(verb verb, const std::string& path, request_handler handler, request_handler handler_for_router,
                 payload_prototype prototype);
  request::status _dispatch(const std::shared_ptr<request>& request);
  // Moves the life cycle with the lock held; true when a transition was taken.
  bool _trigger(const char* trigger);
  // The start or stop request of the endpoint itself.
  void _send_life_cycle_request(const char* trigger, const char* prefix, const char* done_trigger,
                                request::status (endpoint_base::*handler)(const std::shared_ptr<request>&));

  const std::string name_;
  std::shared_ptr<message_queue> queue_;
  bool queue_supplied_;
  mutable util::state state_machine_;
  std::map<std::int32_t, std::map<std::string, handler_entry>> handlers_;
  mutable std::recursive_mutex mutex_;
  util::rw_lock dispatch_lock_;
};

}  // namespace vexo::router
