#pragma once
// The process-wide request router: matches each message by path and verb to the handlers that
// endpoints registered, runs every endpoint's requests on its own queue over the worker pool
// "router", and returns replies through the sender's completion callback on the queue
// "router callback" (or through a future). The service host creates the one instance (named
// "updater"), registers the endpoints, starts it last and stops it at shutdown; messages sent
// before start are held back and replayed after it, messages sent after stop are cancelled.
// Threading: every member and static helper may be called from any thread; the helpers act on
// the current instance (without one, completions and futures get CANCELLED
// "system is shutting down."). create, start, stop and destroy belong to the service host.
//
//   vexo::router::router::create("updater", options);
//   vexo::router::router::register_endpoint(std::make_shared<my_endpoint>());
//   vexo::router::router::current()->start();
//   vexo::router::router::get("/routes", [](const auto& reply) { ... });

#include <cstdint>
#include <memory>
#include <string>

#include "vexo/router/types.h"
#include "vexo/router/future_result.h"
#include "vexo/router/reporter.h"
#include "vexo/router/request.h"
#include "vexo/util/logging/sink_interface.h"
#include "vexo/util/singleton.h"

namespace vexo::router {

class router_impl;

class router : public util::singleton<router> {
 public:
  struct options {
    // A satellite of a peer process's router: what has no local route goes to the peer's API
    // server on 127.0.0.1:peer_port, and the router's own routes are announced there.
    bool remote = false;
    std::uint16_t peer_port = 9010;
    // Workers of "router" and "router callback"; 0 or less: the larger of 8 and the processors.
    std::int32_t worker_threads = 0;
    // Identifies a remote router to its peer.
    std::string service_id;
    // Receives exception and watchdog reports; the router keeps a weak reference.
    std::shared_ptr<vexo::router::reporter> reporter;
    // Where the router log writes.
    std::weak_ptr<util::logging::sink_interface> sink;
  };

  // An empty name becomes a random UUID text. Sets the router log's sink from the options.
  router(const std::string& name, const options& opts);
  explicit router(const std::string& name);
  ~router() override;

  // Registers every endpoint's routes, starts the endpoints (waiting for them) and replays the
  // held-back messages.
  void start();
  // Stops the endpoints (waiting up to 5000 ms), then cancels and unregisters everything.
  void stop();
  // Back to holding messages back.
  void reset();

  void send(protocol::Message message, completion_callback completion);
  // As send, carried as the options ask; false when the message is refused as invalid (then the
  // completion is never called).
  bool send(protocol::Message message, completion_callback completion, const send_options& options);
  std::shared_ptr<future_result> send_future(protocol::Message message);
  // A new empty message of the route's payload type (the caller owns it), or null.
  std::unique_ptr<google::protobuf::Message> payload_prototype(verb verb, const std::string& path) const;
  // Whether an endpoint declared that it broadcasts on the path itself (a BROADCAST route
  // registered without handler); declarations stay for the router's life.
  bool declares_broadcast(const std::string& path) const;
  void watch_request(const std::shared_ptr<request>& request);
  void unwatch_request(const std::shared_ptr<request>& request);
  std::string name() const;
  // "idle", "active" or "down".
  std::string state_name() const;
  bool is_connected() const;
  void set_connection_handler(std::function<void(bool connected)> handler);

  // Helpers on the current instance (register_endpoint, create_message_queue and
  // delete_message_queue too). The payload, when given, is packed into the message.
  static void get(const std::string& path);
  static void get(const std::string& path, const google::protobuf::Message& payload);
  static void get(const std::string& path, completion_callback completion);
  static void get(const std::string& path, const google::protobuf::Message& payload, completion_callback completion);
  static void set(const std::string& path);
  static void set(const std::string& path, const google::protobuf::Message& payload);
  static void set(const std::string& path, completion_callback completion);
  static void set(const std::string& path, const google::protobuf::Message& payload, completion_callback completion);
  static void remove(const std::string& path);
  static void remove(const std::string& path, const google::protobuf::Message& payload);
  static void remove(const std::string& path, completion_callback completion);
  static void remove(const std::string& path, const google::protobuf::Message& payload,
                     completion_callback completion);
  static void broadcast(const std::string& path);
  static void broadcast(const std::string& path, const google::protobuf::Message& payload);
  static std::shared_ptr<future_result> get_future(const std::string& path);
  static std::shared_ptr<future_result> get_future(const std::string& path, const google::protobuf::Message& payload);
  static std::shared_ptr<future_result> set_future(const std::string& path);
  static std::shared_ptr<future_result> set_future(const std::string& path, const google::protobuf::Message& payload);
  static std::shared_ptr<future_result> remove_future(const std::string& path);
  static std::shared_ptr<future_result> remove_future(const std::string& path,
                                                      const google::protobuf::Message& payload);
  static void register_endpoint(std::shared_ptr<endpoint_base> endpoint);
  static std::shared_ptr<message_queue> create_message_queue(const std::string& name);
  // Unregisters the queue's routes, cancels its requests and empties the pointer.
  static void delete_message_queue(std::shared_ptr<message_queue>& queue);

 private:
  static void _send(verb verb, const std::string& path, const google::protobuf::Message* payload,
                    completion_callback completion);
  static std::shared_ptr<future_result> _send_future(verb verb, const std::string& path,
                                                     const google::protobuf::Message* payload);

  std::shared_ptr<router_impl> impl_;
};

}  // namespace vexo::router
