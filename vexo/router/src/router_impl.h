#pragma once
// The in-process router behind the facade: the routing table (path and verb to route entries,
// and the payload type of each verb and path), the registered endpoints, every message queue it
// made, the job queue "router" whose workers run those queues, the watchdog, and its life cycle
// "idle" (messages held back) -> "active" (routed) -> "down" (cancelled).
// Always owned through a shared pointer (it hands weak pointers to itself to its queues and jobs).
// Any thread may call any operation. Lock order: routing table, route entry, message queue;
// the endpoint lock and the queue-list lock before the routing table; the held-back lock alone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "ostrel/util/JobQueue.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/router/router.h"
#include "vexo/util/rw_lock.h"
#include "vexo/util/rw_lock_guard.h"
#include "vexo/util/state.h"

namespace vexo::router {

class callback_queue;
class endpoint_context;
class future_result_impl;
class message_queue_impl;
class request_impl;
class router_watchdog;

class router_impl : public std::enable_shared_from_this<router_impl> {
 public:
  // The payload types of the routes, by (verb, path): the first registration's; a registration
  // of another type is refused, and the type stays while any registration that declared it
  // does.
  struct prototype_entry {
    vexo::router::payload_prototype prototype;
    std::uint32_t users = 0;
  };

  struct routing_table : util::rw_lock {
    using entry_map = std::multimap<std::string, std::shared_ptr<endpoint_context>>;
    entry_map entries;
    // Each entry by its token, so that unregistering does not walk the table.
    std::unordered_map<std::uint32_t, entry_map::iterator> by_token;
    std::map<std::pair<std::int32_t, std::string>, prototype_entry> prototypes;
    // The paths endpoints declared they broadcast on themselves.
    std::set<std::string> declared_broadcasts;
  };

  // The life cycle, mirrored for the routing path's lock-free test.
  enum class life : std::int32_t { idle = 0, active = 1, down = 2 };

  router_impl(const std::string& name, const router::options& options);
  virtual ~router_impl();
  router_impl(const router_impl&) = delete;
  router_impl& operator=(const router_impl&) = delete;

  virtual void start();
  virtual void stop();
  virtual void reset();
  // False when the message is refused as invalid (the completion is then never called).
  virtual bool send(protocol::Message message, completion_callback completion, const send_options& options);
  virtual std::shared_ptr<future_result> send_future(protocol::Message message);
  // The token of the new route entry; 0 when nothing was registered as an entry.
  virtual std::uint32_t register_handler(const std::shared_ptr<message_queue_impl>& queue, verb verb,
                                         const std::string& path, request_handler handler,
                                         vexo::router::payload_prototype prototype);
  virtual bool is_connected() const;
  virtual void set_connection_handler(std::function<void(bool connected)> handler);

  void register_endpoint(const std::shared_ptr<endpoint_base>& endpoint);
  std::shared_ptr<message_queue> create_message_queue(const std::string& name);
  // Unregisters the queue's routes, cancels its requests and empties the pointer.
  void delete_message_queue(std::shared_ptr<message_queue>& queue);
  // Runs the queue's processing loop on a worker, unless the queue is stopped.
  void start_processing(const std::shared_ptr<message_queue_impl>& queue);
  // Throws std::invalid_argument "cannot unregister invalid tokens!" for 0.
  void unregister_token(std::uint32_t token);
  // Gives the route entry of the token a payload type, or takes its type back (null); false
  // when no entry has the token, or its verb and path carry another type.
  bool set_payload_type(std::uint32_t token, vexo::router::payload_prototype prototype);
  std::unique_ptr<google::protobuf::Message> payload_prototype(verb verb, const std::string& path) const;
  bool declares_broadcast(const std::string& path) const;
  void get_routes(protocol::Routes& routes) const;
  void watch_request(const std::shared_ptr<request>& request);
  void unwatch_request(const std::shared_ptr<request>& request);
  void report_exception(const exception_report& report) const;
  void report_watchdog(const watchdog_report& report) const;
  std::string name() const { return name_; }
  std::string state_name() const;
  std::uint64_t worker_count() const { return worker_count_; }

 protected:
  // Whether the message may be sent (logs why not).
  static bool validate_message(const protocol::Message& message);
  // Validates the message (an invalid one is logged and refused: false) and, unless the sender
  // gave it, sets an empty origin to the router's name.
  bool prepare_message(protocol::Message& message, const send_options& options) const;
  // True in "active"; otherwise holds the request back ("idle") or cancels it ("down").
  bool ready_to_dispatch(const protocol::Message& message, const completion_callback& completion,
                         const send_options& options);
  bool ready_to_dispatch(const protocol::Message& message, const std::shared_ptr<future_result_impl>& future);
  // Routes a request held back with a future to the entries of its path.
  virtual void dispatch_request(const std::shared_ptr<request_impl>& held);
  void send_delayed_messages();
  // The start sequence after the built-in endpoints are registered: every endpoint's routes, the
  // activation, the endpoints' starts (waited for) and the held-back messages.
  void start_endpoints();
  // Hands a routed request to its entry; logs the entry's queue when it is busy.
  static void push_routed(const std::shared_ptr<request_impl>& routed);

  mutable routing_table table_;

 private:
  // One request per matching entry (the first GET or SET entry only), pushed after the routing
  // table's lock is released. future (may be null) goes with every request; first (may be null)
  // is used for the first entry instead of a new request; a message that reaches no entry is
  // answered through first, the future or the completion.
  void _route(const protocol::Message& message, const completion_callback& completion,
              const std::shared_ptr<future_result_impl>& future, const std::shared_ptr<request_impl>& first,
              const send_options& options);
  // Answers a message that cannot be routed.
  static void _fail(const protocol::Message& message, const completion_callback& completion,
                    const std::shared_ptr<future_result_impl>& future, const std::shared_ptr<request_impl>& first,
                    std::int32_t code, const std::string& text, bool always, const send_options& options);
  // Holds the request back ("idle") or cancels it ("down"); true when the router became active
  // meanwhile. future (may be null) keeps a held request alive.
  bool _hold_or_cancel(const protocol::Message& message, const std::shared_ptr<request_impl>& held,
                       const std::shared_ptr<future_result_impl>& future);
  // Fires a trigger of the life cycle and mirrors the state; the held-back lock is held.
  void _trigger(const char* trigger);
  // Completes what is left in a queue, at stop or destruction.
  static void _cancel_left_in(const std::shared_ptr<message_queue_impl>& queue);
  // Counts a registration of the type for the key; false, counting nothing, when the key carries
  // another type. Under the routing table's writer lock.
  bool _declare(std::int32_t verb, const std::string& path, const vexo::router::payload_prototype& prototype);
  // A registration of the key's type goes; the type goes with the last. Under the writer lock.
  void _undeclare(std::int32_t verb, const std::string& path);

  util::rw_lock held_back_lock_;
  std::list<std::shared_ptr<request_impl>> held_back_;
  util::state machine_;
  std::atomic<life> life_{life::idle};
  util::rw_lock endpoint_lock_;
  std::list<std::shared_ptr<endpoint_base>> endpoints_;
  const std::string name_;
  const std::uint64_t worker_count_;
  const ostrel::util::RefCounted::SharedPtr<ostrel::util::JobQueue> job_queue_;
  util::rw_lock queue_list_lock_;
  std::list<std::shared_ptr<message_queue_impl>> queues_;
  std::unique_ptr<router_watchdog> watchdog_;
  const std::weak_ptr<vexo::router::reporter> reporter_;
  std::shared_ptr<callback_queue> callbacks_;
};

// The worker count of the router's queues: the option when above 0, else the larger of 8 and the
// number of processors.
std::uint64_t router_worker_count(std::int32_t option, std::uint64_t processors);

}  // namespace vexo::router
