#pragma once
// The process-wide API server: the local WebSocket server (127.0.0.1, the first free port of
// its range) through which the hub's processes reach the router in the "json" or "protobuf"
// subprotocol, and the local HTTP file server it owns. The service host creates the one
// instance; the server endpoint "api" starts and stops it from the background queue.
// Threading: start, stop and join are issued in that order by one caller at a time; every other
// operation may be called from any thread at any time. Destruction stops and joins.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "vexo/util/singleton.h"

namespace vexo::router {
class request;
}  // namespace vexo::router

namespace vexo::api {

class server : public util::singleton<server> {
 public:
  struct options {
    std::uint16_t first_port = 9010;
    // A value below first_port counts as first_port.
    std::uint16_t last_port = 9010;
    std::set<std::string> subprotocols{"json", "protobuf"};
    // 0: no HTTP file server.
    std::uint16_t http_first_port = 0;
    std::uint16_t http_last_port = 0;
    // The feature "websocket_debug_enabled", taken only from a feature file that passed the
    // ownership check: admits clients of every origin.
    bool websocket_debug_enabled = false;

    // Bounds on what clients may hold; each is enforced as its line says, with one log line per
    // episode, and the server goes on serving everyone else.
    // Connections open at once. One more makes room by closing (1013) the oldest connection that
    // has sent no message yet, else the one idle longest past idle_before_closing that holds
    // nothing (no subscription, remote route, request in flight or awaited, unfinished message,
    // peer name or integration instance); else it is refused (503). So a process that only opens
    // connections never closes one that another client uses.
    std::size_t max_connections = 256;
    // How long a connection that has sent a message must have been idle (since its last message)
    // before it may be closed to make room.
    std::chrono::milliseconds idle_before_closing{30000};
    // Connections in their opening handshake, besides those open (which the library ends after
    // 5 s); one more closes the oldest of them. Open and handshaking connections together are
    // also at most half the process's descriptor limit: one more is accepted and closed at once.
    // Room for a burst of honest connections on a loaded machine (a client opening 50 at once
    // saw 32 under way), while one that never ends its handshakes holds none for long.
    std::size_t max_handshakes = 128;
    // Messages of one connection in the router at once (one, however many requests the router
    // makes of it); past it the server reads nothing more from that connection until replies
    // have gone out (but while it awaits the connection's answers: it reads on, holding up to
    // 1 MiB of its requests). Small, so that a flood waits mostly in its own connection and
    // little ahead of other clients' requests.
    std::size_t max_requests_in_flight = 8;
    // A request the router hands to a client to answer (through a peer router's remote route)
    // that is not answered within this time completes with UNREACHABLE, so that a silent peer
    // holds its callers, and their places in flight, no longer.
    std::chrono::milliseconds answer_timeout{60000};
    // Memory held by what is handed towards one connection and not yet written to it (replies,
    // deliveries and pongs, whether queued or being written): each frame counts its payload and
    // what it holds besides; past it the connection is closed (1008).
    std::size_t max_unsent_bytes = std::size_t{4} << 20;
    // One message, also while it is unfinished (a larger one closes the connection, 1009), and
    // the unfinished messages of all connections together (past it, the connections whose
    // messages have gone longest without growing are closed, 1009).
    std::size_t max_message_bytes = std::size_t{2} << 20;
    std::size_t max_unfinished_bytes = std::size_t{32} << 20;
    // Subscriptions and remote routes one connection holds; more are refused with INVALID_ARG.
    std::size_t max_routes_per_connection = 256;
    // The path of a subscription or remote route, and a peer router's announced name and service
    // id; a longer one is refused with INVALID_ARG (a hello: ignored).
    std::size_t max_path_bytes = 4096;
    // The GET route (bare, or behind the peer's name as a remote router announces it) whose
    // holder is the consent keeper: the first peer connection to register it, for as long as it
    // holds it; no other may register it meanwhile.
    std::string consent_keeper_route = "/crash_reporting/status";
    // While every port of the range is taken, the range is tried again at this pace.
    std::chrono::milliseconds listen_retry{1000};
  };

  // Without options: port 9010 only, "json" and "protobuf", no HTTP server. The router must
  // exist (the server's subscriptions make their queue through it).
  server();
  explicit server(const options& opts);
  ~server() override;

  // Starts the worker thread, which binds the first free port of the range and serves; while
  // every port is taken it tries the range again at the options' pace until one frees or the
  // server stops. The worker of an earlier start must have been joined.
  void start();
  // Returns at once; the worker ends by itself and wakes whoever waits for listening.
  void stop();
  // Closes the listening socket; established connections are still served.
  void stop_accepting_new_connections();
  // Blocks until the server listens (true), or until it stopped or found every port of its range
  // taken once (false; it goes on trying).
  bool wait_until_listening();
  // Collects the worker thread; std::system_error from the worker itself.
  void join();

  std::string add_content(const std::string& name, const std::string& file_path);
  std::string add_content_data(const std::string& name, const std::string& data, const std::string& content_type,
                               bool no_cache);
  std::string add_hashed_content(const std::string& data, const std::string& content_type);
  // "http://127.0.0.1:<http port>/<name>" for a registered name's key; empty when unknown.
  std::string get_proper_url(const std::string& path);

  // The name the consent keeper's connection announced; empty while no connection holds the
  // keeper's route. The API authenticates no process: the keeper is whoever registered first.
  std::string consent_keeper() const;
  // Whether the request came from the consent keeper's connection while it holds the role (a
  // name may be announced on several connections: only the keeper's own counts).
  bool sent_by_consent_keeper(const router::request& request) const;

  // The ports in use; 0 while not listening (not serving).
  std::uint16_t port() const;
  std::uint16_t http_port() const;

  class impl;

 private:
  std::shared_ptr<impl> impl_;
};

}  // namespace vexo::api
