#pragma once
// The router of a process that is a satellite of a peer process: paths with local entries are
// routed as by router_impl; every other message goes over a WebSocket client (protobuf, binary
// frames) to the peer's API server, which routes it there and writes the answer back. The router
// announces its routes to the peer (GET and SET paths behind its name) and serves what the peer
// forwards on them. Threads: as router_impl; the client's thread runs the peer's messages and the
// link's events; the connection handler is called there, with the state lock held.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "router_impl.h"
#include "vexo/util/rw_lock.h"

namespace vexo::util {
class websocket_client;
}

namespace vexo::router {

class remote_router_impl : public router_impl {
 public:
  // The port of the peer's API server.
  static constexpr std::uint16_t default_port = 9010;

  remote_router_impl(const std::string& name, const router::options& options, std::uint16_t port = default_port);
  ~remote_router_impl() override;

  void start() override;
  void stop() override;
  bool send(protocol::Message message, completion_callback completion, const send_options& options) override;
  std::shared_ptr<future_result> send_future(protocol::Message message) override;
  // Announces the route to the peer (whether the link is up or not), then registers it.
  std::uint32_t register_handler(const std::shared_ptr<message_queue_impl>& queue, verb verb, const std::string& path,
                                 request_handler handler, vexo::router::payload_prototype prototype) override;
  bool is_connected() const override;
  void set_connection_handler(std::function<void(bool connected)> handler) override;

  // What the client hands over: a frame from the peer; the loss of an open link, which also
  // completes UNREACHABLE what awaits the peer's answer; an attempt that failed before it opened,
  // which nothing was written to (a request being written meanwhile fails by its own write).
  void on_router_message(const std::string& payload);
  void on_router_close();
  void on_router_fail();

 protected:
  // A held-back future: forwarded when its path has no local entry.
  void dispatch_request(const std::shared_ptr<request_impl>& held) override;

 private:
  // The route as announced: GET and SET paths behind the router's name.
  struct announced_route {
    std::int32_t verb;
    std::string path;
    vexo::router::payload_prototype prototype;
  };

  // Writes a message to the peer (handler role) or a completed one back under the path the peer
  // sent it to (completion role).
  request::status on_websocket_request(const std::shared_ptr<request>& request, const std::string& peer_path = "");
  void on_hello_sent();
  void register_remote_route(std::int32_t verb, const std::string& path,
                             const vexo::router::payload_prototype& prototype);
  void send_route(const char* path, std::int32_t verb, const std::string& route_path,
                  const vexo::router::payload_prototype& prototype);
  std::size_t count_routes(const std::string& path) const;
  // The local path of a peer message; false when a GET or SET path is not behind the name.
  bool local_path(const protocol::Message& message, std::string& path) const;
  // The table's entries (but websocket_queue's, unless with_own), copied under its lock.
  std::vector<announced_route> routes(bool with_own) const;
  void complete_reply(const protocol::Message& reply);
  void dispatch_from_peer(const protocol::Message& message);
  // Pushes a message for the peer onto websocket_queue.
  void forward(const protocol::Message& message, completion_callback completion,
               const std::shared_ptr<future_result_impl>& future, const send_options& options);
  bool write(const std::string& bytes);
  request_handler websocket_handler();
  completion_callback websocket_completion(const std::string& peer_path);

  static constexpr const char* websocket_queue_name = "websocket_request_queue";
  const std::uint16_t port_;
  // Guards connected_, connection_handler_ and the whole of start.
  mutable util::rw_lock state_lock_;
  bool connected_ = false;
  std::function<void(bool connected)> connection_handler_;
  // Guards the client pointer (not its use: the client serialises its own sends).
  mutable util::rw_lock client_lock_;
  std::unique_ptr<util::websocket_client> client_;
  std::shared_ptr<message_queue_impl> websocket_queue_;
  const std::string service_id_;
};

}  // namespace vexo::router
