#pragma once
// The WebSocket server behind api::server, on WebSocket++ over Boost.Asio without TLS. One
// worker thread runs the I/O loop, every WebSocket handler and every call into a connection:
// replies and deliveries are serialised on the threads that complete them and posted to that
// loop, which never blocks or sleeps for any one client. What each connection holds is bounded
// (server::options); the client_connection of each is owned by the I/O thread but for its
// counters of unsent bytes. The answers awaited (pending_answers) and the instance table have
// their own mutexes, never held together nor while calling the router, the subscriptions or the
// library. Owned through shared pointers: the router's callbacks hold weak references.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "accept_loop.h"
#include "client_connection.h"
#include "connection_admission.h"
#include "klogger.h"
#include "pending_answers.h"
#include "unfinished_messages.h"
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
  using remote_router_info = api::remote_router_info;

  explicit impl(const server::options& opts);
  ~impl();

  void start();
  void stop();
  void stop_accepting_new_connections();
  bool wait_until_listening();
  void join();
  std::uint16_t port() const { return bound_port_.load(); }
  http_server& http() { return http_server_; }
  std::string consent_keeper() const;
  bool sent_by_consent_keeper(const router::request& request) const;

  // Hands a request to the client (a reply, or a request through a remote route); throws when
  // the connection has gone, after failing the requests pending on it.
  void send_to_connection(const std::shared_ptr<client_connection>& client,
                          const std::shared_ptr<router::request>& request);

 private:
  using ws_server = websocketpp::server<websocketpp::config::api_config>;
  using connection_ptr = ws_server::connection_ptr;
  using connection_type = ws_server::connection_type;
  using client_ptr = std::shared_ptr<client_connection>;

  // Serves with the server start made: its transport is set up before senders can reach it.
  void on_worker_thread(const std::shared_ptr<ws_server>& endpoint);
  void _serve(const std::shared_ptr<ws_server>& endpoint, bool& http_started);
  // Tries the port range until a port binds (true) or the server stops (false), pausing between
  // rounds; the first round that finds every port taken is logged and wakes the waiters.
  bool _listen(accept_loop& acceptor);
  std::shared_ptr<ws_server> _server();
  bool on_websocket_validate(connection_handle handle);
  // Answers the client's ping itself (the library would not count its pong against the unsent
  // bound): at once when no pong of the client waits to be written, else once that one is.
  bool on_websocket_ping(connection_handle handle, std::string payload);
  void _send_pong(const client_ptr& client);
  // Admits a connection past its handshake's checks (connection_admission), or refuses it (503).
  bool _admit(connection_type& connection, client_connection& client);
  bool _holds_something(const client_connection& client);
  void on_websocket_connection_open(connection_handle handle);
  void on_websocket_message(connection_handle handle, ws_server::message_ptr message);
  void on_websocket_connection_close(connection_handle handle);

  // A new client for the accept loop, and the one accepted on a handle (null when unknown).
  client_ptr _new_client();
  client_ptr _client(const connection_handle& handle) const;
  // A message of the client begins: the account counts it, and when the account is past its
  // total the connections whose messages stalled longest are closed to make room.
  void _message_begins(client_connection& client, std::size_t first_frame);
  // Measures the unfinished messages (fragments add up), makes room when past the total, and
  // comes again while any is unfinished.
  void _sweep();
  void _arm_sweep();
  // Whether any client has an unfinished message, each measured.
  bool _measure_unfinished(std::chrono::steady_clock::time_point now);
  void _make_room();
  // The road of one received frame, parsed here unless it was as it arrived (steps after the
  // protocol's parse).
  void _on_frame(const client_ptr& client, const connection_ptr& connection, client_connection::held_frame frame);
  void _inject(const client_ptr& client, message_protocol& protocol, protocol::Message message);
  // The reply to an injected message: back to the client with the origin it wrote.
  void _reply(const client_ptr& client, const std::shared_ptr<router::request>& request,
              const std::string& written_origin);
  // A place in flight for one message of the client, held by every copy of its completion: the
  // router makes a request for each receiver, and the place frees (_reply_sent, on the I/O
  // thread after the replies handed there) when the last copy goes.
  std::shared_ptr<void> _take_place(const client_ptr& client);
  // The replies to a message of the client went out: reading goes on below the in-flight bound.
  void _reply_sent(const client_ptr& client);
  // A frame read past the in-flight bound waits, but for an answer to a request the server
  // awaits from the client, which is taken at once: such a frame waits parsed.
  void _hold(client_connection& client, const connection_ptr& connection, std::string text);
  // Whether reading must stop: the client is at its bound or has frames waiting, and the server
  // awaits no answer from it (or holds too much of it already).
  bool _must_pause(const client_connection& client) const;
  void _pause_reading(client_connection& client, const connection_ptr& connection);
  // While reading is paused the library would not see a client leave: its socket is looked at
  // every pause_watch_period, and a connection whose client has closed its side (or reset it) is
  // ended.
  void _arm_pause_watch();
  void _watch_paused();
  // Handles the frames held below the in-flight bound, and reads again unless it must pause.
  void _resume_reading(const client_ptr& client);
  // Why the client may not hold a subscription or remote route on the path (past its bound, or
  // a path too long); empty when it may. Logs once per connection and bound.
  std::string _route_refusal(client_connection& client, const std::string& path);
  // Whether the route is the consent keeper's (bare, or behind the peer's name).
  bool _is_keeper_route(const client_connection& client, const protocol::Routes::Route& route) const;
  bool _is_keeper(const client_connection& client) const;
  // The client becomes the consent keeper; it stays one while it holds a keeper's route.
  void _take_keeper(const client_ptr& client);
  void _keep_keeper_while_held(const client_connection& client);
  // The client no longer holds the keeper's route (when it did).
  void _release_keeper(const client_connection& client);
  // Closes the connection for a bound it passed (once); from any thread.
  void _close_for(client_connection& client, std::uint16_t code, const std::string& reason);
  // Stops counting the client's unfinished message and closes its connection (1009).
  void _evict(client_connection& client);

  // Serialises the message and hands it to the I/O thread, which sends it; when the connection
  // has gone, is closing or passed its unsent bound, the awaited request (one that awaits the
  // client's answer) is failed if it is still pending, and otherwise its deadline is watched. The
  // message must be no other thread's to change meanwhile.
  void send_message(const client_ptr& client, const protocol::Message& message,
                    const std::weak_ptr<router::request>& awaited = {});
  void send_message(message_protocol& protocol, const client_ptr& client, const protocol::Message& message,
                    const std::weak_ptr<router::request>& awaited = {});
  // The frame's text for the client, within its unsent bound. A message that cannot be written
  // goes without its payload, FAULTED, saying so; a request the client is to answer is failed
  // FAULTED instead, and nothing is sent (empty).
  std::string _frame_text(message_protocol& protocol, const protocol::Message& message,
                          const std::weak_ptr<router::request>& awaited);
  subscriptions::send_function _sender(const client_ptr& client);
  // Sends into the router without ever waiting, for the I/O thread.
  static void _tell_router(protocol::Message message);
  // Stop flag raised, listening cleared and the I/O loop stopped when it runs.
  void _halt();
  void _set_listening(bool listening);
  // The steps of a connection's end: its pending requests fail, its subscriptions, instance
  // and peer record go. By value: the handle may be the key of the entry it erases.
  void _forget(connection_handle handle);

  // Takes the peer router a hello announces; a hello refused is answered with the reason.
  void add_remote_router_connection(const client_ptr& client, message_protocol& protocol,
                                    const protocol::Message& message);
  void remove_remote_router_connection(client_connection& client);
  bool is_registered_remote_router(const client_connection& client, const std::string& uid) const;
  bool register_remote_route(const client_ptr& client, message_protocol& protocol, const protocol::Message& message);
  bool unregister_remote_route(const client_ptr& client, const protocol::Message& message);
  // Keeps the instance a successful activation reply names until its connection closes; one
  // whose connection has already closed is deactivated at once.
  void track_instance_info(const connection_handle& handle, const protocol::Message& message);
  // Called when the connection closes: deactivates its instance.
  void remove_instance_info(const connection_handle& handle);
  // A request handed to the client on the connection went past its deadline: logged once per
  // connection.
  void _answer_late(const connection_handle& handle);

  const std::string host_ = "127.0.0.1";
  const std::uint16_t first_port_;
  const std::uint16_t last_port_;
  const std::set<std::string> subprotocols_;
  const bool debug_origins_;
  const std::size_t max_connections_;
  const std::size_t max_handshakes_;
  const std::size_t max_in_flight_;
  const std::size_t max_unsent_;
  const std::size_t max_routes_;
  const std::size_t max_path_bytes_;
  const std::string keeper_route_;
  const std::chrono::milliseconds listen_retry_;
  const std::shared_ptr<unfinished_messages> unfinished_;
  const std::shared_ptr<pending_answers> pending_;
  // Made anew by each start (the library's transport initialises once per object) and published
  // by the worker once its transport is set up; a sender holds it while it hands a frame to its
  // loop.
  std::mutex server_mutex_;
  std::shared_ptr<ws_server> server_;
  // Made by the worker before its loop runs and dropped after; used on the I/O thread.
  std::unique_ptr<accept_loop> acceptor_;
  std::unique_ptr<boost::asio::steady_timer> sweep_timer_;
  bool sweep_armed_ = false;
  std::unique_ptr<boost::asio::steady_timer> pause_watch_timer_;
  bool pause_watch_armed_ = false;
  connection_admission admission_;
  // Connections are being closed for the unfinished-message total (logged once an episode).
  bool evicting_ = false;
  // The clients from accept to their connection's end; I/O thread only.
  client_map clients_;
  std::mutex instance_mutex_;
  // Opened and not yet closed; guarded by instance_mutex_ with the instances.
  std::set<connection_handle, std::owner_less<connection_handle>> open_connections_;
  std::map<connection_handle, protocol::integrations::InstanceInfo, std::owner_less<connection_handle>> instances_;
  std::shared_ptr<subscriptions> subscriptions_;
  std::atomic<bool> stop_{false};
  const bool http_enabled_;
  http_server http_server_;
  std::atomic<bool> listening_{false};
  // Set when every port was found taken once (the search goes on), and when the worker has
  // ended: waiters of listening give up.
  std::atomic<bool> searching_{false};
  std::atomic<bool> failed_{false};
  std::mutex listening_mutex_;
  std::condition_variable listening_changed_;
  std::atomic<std::uint16_t> bound_port_{0};
  std::unique_ptr<std::thread> worker_;
  // The consent keeper's connection and its announced name: changed on the I/O thread under the
  // mutex, under which other threads read them.
  mutable std::mutex keeper_mutex_;
  std::weak_ptr<client_connection> keeper_;
  std::string keeper_name_;
};

}  // namespace vexo::api
