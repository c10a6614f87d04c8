#pragma once
// The WebSocket server behind api::server, on WebSocket++ over Boost.Asio without TLS. One
// worker thread runs the I/O loop, every WebSocket handler and every call into a connection:
// replies and deliveries are serialised on the router's threads and posted to that loop.
// The pending list and the instance table have their own mutexes, never held together nor while
// calling the router, the subscriptions or the library; the remote router table belongs to the
// worker thread. Owned through shared pointers: the router's callbacks hold weak references.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "klogger.h"
#include "vexo/api/connection_handle.h"
#include "vexo/api/http_server.h"
#include "vexo/api/server.h"
#include "vexo/api/subscriptions.h"
#include "vexo/protocol/integrations.pb.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/router/request.h"

namespace vexo::api {

class message_protocol;

class server::impl : public std::enable_shared_from_this<server::impl> {
 public:
  struct remote_router_info {
    std::string uid;
    std::string service_id;
  };

  explicit impl(const server::options& opts);
  ~impl();

  void start();
  void stop();
  void stop_accepting_new_connections();
  bool wait_until_listening();
  void join();
  std::uint16_t port() const { return bound_port_.load(); }
  http_server& http() { return http_server_; }

  // Hands a request to the client of the handle (a reply, or a request through a remote route);
  // throws when the connection has gone, after failing the requests pending on it.
  void send_to_connection(const connection_handle& handle, const std::shared_ptr<router::request>& request);
  // Hands the message to the I/O thread, which sends it; throws when the connection has gone.
  // When that send fails, the awaited request is failed if it is still pending.
  void send_message(const connection_handle& handle, const protocol::Message& message,
                    const std::weak_ptr<router::request>& awaited = {});

 private:
  using ws_server = websocketpp::server<websocketpp::config::api_config>;
  struct pending_entry {
    connection_handle connection;
    std::shared_ptr<router::request> request;
  };

  void on_worker_thread();
  void _serve(bool& http_started);
  // Tries each port of the range once; true when one binds.
  bool _listen(ws_server& endpoint);
  std::shared_ptr<ws_server> _server();
  bool on_websocket_validate(connection_handle handle);
  void on_websocket_connection_open(connection_handle handle);
  void on_websocket_message(connection_handle handle, ws_server::message_ptr message);
  void on_websocket_connection_close(connection_handle handle);

  void send_message(message_protocol& protocol, const connection_handle& handle, const protocol::Message& message,
                    const std::weak_ptr<router::request>& awaited = {});
  subscriptions::send_function _sender(const connection_handle& handle);
  // Stop flag raised, listening cleared and the I/O loop stopped when it runs.
  void _halt();
  void _set_listening(bool listening);

  void add_remote_router_connection(const connection_handle& handle, const protocol::Message& message);
  void remove_remote_router_connection(const connection_handle& handle);
  bool is_registered_remote_router(const connection_handle& handle, const std::string& uid) const;
  bool register_remote_route(const connection_handle& handle, const protocol::Message& message);
  bool unregister_remote_route(const connection_handle& handle, const protocol::Message& message);
  // Keeps the instance a successful activation reply names until its connection closes; one
  // whose connection has already closed is deactivated at once.
  void track_instance_info(const connection_handle& handle, const protocol::Message& message);
  // Called when the connection closes: deactivates its instance.
  void remove_instance_info(const connection_handle& handle);
  // The pending request the client's message answers (same connection, same msg_id), taken out
  // of the list; null when none.
  std::shared_ptr<router::request> find_pending_request(const connection_handle& handle,
                                                        const protocol::Message& message);
  // Completes the request with UNREACHABLE when it is still pending.
  void fail_pending_request(const std::shared_ptr<router::request>& request);
  // Completes every request pending on the connection with UNREACHABLE.
  void fail_pending_requests(const connection_handle& handle);

  const std::string host_ = "127.0.0.1";
  const std::uint16_t first_port_;
  const std::uint16_t last_port_;
  const std::set<std::string> subprotocols_;
  const bool debug_origins_;
  // Made anew by each start (the library's transport initialises once per object); a sender
  // holds it while it uses one of its connections.
  std::mutex server_mutex_;
  std::shared_ptr<ws_server> server_;
  std::mutex instance_mutex_;
  // Opened and not yet closed; guarded by instance_mutex_ with the instances.
  std::set<connection_handle, std::owner_less<connection_handle>> open_connections_;
  std::map<connection_handle, protocol::integrations::InstanceInfo, std::owner_less<connection_handle>> instances_;
  std::map<connection_handle, std::shared_ptr<remote_router_info>, std::owner_less<connection_handle>> remote_routers_;
  std::shared_ptr<subscriptions> subscriptions_;
  std::atomic<bool> stop_{false};
  const bool http_enabled_;
  http_server http_server_;
  std::atomic<bool> listening_{false};
  // Set when the worker has ended, so waiters of listening give up.
  std::atomic<bool> failed_{false};
  std::mutex listening_mutex_;
  std::condition_variable listening_changed_;
  std::atomic<std::uint16_t> bound_port_{0};
  std::unique_ptr<std::thread> worker_;
  std::mutex pending_mutex_;
  std::list<pending_entry> pending_;
};

}  // namespace vexo::api
