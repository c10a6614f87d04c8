#pragma once
// Accepts the WebSocket server's clients on its listening socket: at most max_open connections
// live at once (one more is accepted and closed at once), of which at most max_handshakes have
// not passed their opening handshake (client_connection::admitted): one more closes the oldest
// of those, so that sockets which never finish a handshake cannot keep others out. After an
// accept that failed (descriptors ran out, say) the next waits, from 10 ms doubling up to 1 s, so
// the I/O thread never spins; one log line per episode of each. Each connection is made inside an
// adopt_scope of the client_connection that new_client gives, and handed to accepted before it
// starts. listen runs on the server's worker thread before its I/O loop; everything else on the
// I/O thread. The loop's handlers refer to it: destroy it after the I/O loop has ended.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "client_connection.h"
#include "klogger.h"

namespace vexo::api {

class accept_loop {
 public:
  using ws_server = websocketpp::server<websocketpp::config::api_config>;
  using client_function = std::function<std::shared_ptr<client_connection>()>;
  using accepted_function = std::function<void(const std::shared_ptr<client_connection>& client)>;

  accept_loop(ws_server& server, std::size_t max_open, std::size_t max_handshakes, client_function new_client,
              accepted_function accepted);

  // Opens the listening socket on the address (addresses of connections in TIME_WAIT may be
  // reused; a port another socket listens on is refused); the error, or none.
  std::error_code listen(const boost::asio::ip::tcp::endpoint& address);
  void start();
  // Closes the listening socket: no more connections are accepted.
  void stop();

 private:
  void _accept();
  void _accepted(const ws_server::connection_ptr& connection, const std::shared_ptr<client_connection>& client,
                 const boost::system::error_code& error);
  // Waits before the next accept, longer after each failure in a row.
  void _pause();
  // The accepted connections still alive.
  std::size_t _open();
  // Closes the oldest connection still in its opening handshake when max_handshakes are.
  void _make_room_for_handshake();

  struct accepted_connection {
    std::weak_ptr<void> connection;
    std::weak_ptr<client_connection> client;
  };

  ws_server& server_;
  const std::size_t max_open_;
  const std::size_t max_handshakes_;
  const client_function new_client_;
  const accepted_function accepted_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer pause_timer_;
  std::chrono::milliseconds pause_{0};
  // In accept order.
  std::vector<accepted_connection> open_;
  bool refusing_ = false;
  bool closing_handshakes_ = false;
};

}  // namespace vexo::api
