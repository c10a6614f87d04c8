/*
 * Runs a chain of single accepts: _accept prepares a client and its connection, and _accepted
 * judges the finished accept, then asks for the next. A failure hands that next step to the pause
 * timer, and closing the acceptor ends the chain, since both steps check it. open_ keeps weak
 * references in accept order, used to count live connections and to find the oldest unfinished
 * handshake. listen must succeed before start, or _accept returns at once.
 */
#include "accept_loop.h"

#include <algorithm>

#include "log.h"

namespace vexo::api {

namespace {

constexpr std::chrono::milliseconds first_pause{10};
constexpr std::chrono::milliseconds longest_pause{1000};

}  // namespace

// Both limits are raised to at least 1: with a handshake limit of 0, _make_room_for_handshake
// would go on to close an oldest client it never found.
accept_loop::accept_loop(ws_server& server, std::size_t max_open, std::size_t max_handshakes,
                         client_function new_client, accepted_function accepted)
    : server_(server),
      max_open_(std::max<std::size_t>(max_open, 1)),
      max_handshakes_(std::max<std::size_t>(max_handshakes, 1)),
      new_client_(std::move(new_client)),
      accepted_(std::move(accepted)),
      acceptor_(server.get_io_service()),
      pause_timer_(server.get_io_service()) {}

std::error_code accept_loop::listen(const boost::asio::ip::tcp::endpoint& address) {
  boost::system::error_code error;
  // An acceptor left open by an earlier call is closed first, so one address after another can be
  // tried. The first step to fail skips the rest.
  if (acceptor_.is_open()) acceptor_.close(error);
  acceptor_.open(address.protocol(), error);
  if (!error) acceptor_.set_option(boost::asio::socket_base::reuse_address(true), error);
  if (!error) acceptor_.bind(address, error);
  if (!error) acceptor_.listen(boost::asio::socket_base::max_listen_connections, error);
  if (error) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  return error;
}

void accept_loop::start() { _accept(); }

void accept_loop::stop() {
  boost::system::error_code ignored;
  pause_timer_.cancel();
  acceptor_.close(ignored);
}

void accept_loop::_accept() {
  // A timer handler already queued when stop ran still arrives here, and ends here.
  if (!acceptor_.is_open()) return;
  const std::shared_ptr<client_connection> client = new_client_();
  ws_server::connection_ptr connection;
  {
    client_connection::adopt_scope adopting(client);
    connection = server_.get_connection();
  }
  client->handle = connection->get_handle();
  acceptor_.async_accept(connection->get_raw_socket(),
                         [this, connection, client](const boost::system::error_code& error) {
                           _accepted(connection, client, error);
                         });
}

void accept_loop::_accepted(const ws_server::connection_ptr& connection,
                            const std::shared_ptr<client_connection>& client, const boost::system::error_code& error) {
  // A connection made for an accept that failed has no socket: it is simply dropped.
  if (error == boost::asio::error::operation_aborted || !acceptor_.is_open()) return;
  // connection_aborted means the peer left before it was accepted, not that resources ran out: the
  // next accept follows without a pause.
  if (error && error != boost::asio::error::connection_aborted) {
    // Out of descriptors, most likely: accepting again at once would only fail again.
    if (pause_.count() == 0) {
      VEXO_API_WARNING("Accepting a connection failed (%s): trying again after a pause\n", error.message().c_str());
    }
    _pause();
    return;
  }
  if (pause_.count() != 0) VEXO_API_WARNING("%s", "Accepting connections again\n");
  pause_ = std::chrono::milliseconds(0);
  if (!error) {
    // The newcomer is not in open_ yet: with max_open 256 and 256 alive it would be the 257th, and
    // is ended before accepted_ hears of it.
    if (_open() >= max_open_) {
      if (!refusing_) {
        VEXO_API_WARNING("Refusing connections: %zu are open or in their handshake, the most allowed\n", max_open_);
      }
      refusing_ = true;
      connection->terminate(websocketpp::error::make_error_code(websocketpp::error::general));
    } else {
      refusing_ = false;
      _make_room_for_handshake();
      // Replies are small and awaited: none waits for the one before to be acknowledged.
      boost::system::error_code ignored;
      connection->get_raw_socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
      open_.push_back({connection->get_handle(), client});
      accepted_(client);
      connection->start();
    }
  }
  _accept();
}

void accept_loop::_pause() {
  // Failures in a row wait 10, 20, 40 and so on up to 640 ms, then 1000, as 1280 is capped.
  pause_ = pause_.count() == 0 ? first_pause : std::min(pause_ * 2, longest_pause);
  pause_timer_.expires_after(pause_);
  pause_timer_.async_wait([this](const boost::system::error_code& error) {
    if (!error) _accept();
  });
}

std::size_t accept_loop::_open() {
  open_.erase(std::remove_if(open_.begin(), open_.end(),
                             [](const accepted_connection& each) { return each.connection.expired(); }),
              open_.end());
  return open_.size();
}

void accept_loop::_make_room_for_handshake() {
  std::shared_ptr<client_connection> oldest;
  std::size_t handshaking = 0;
  for (const accepted_connection& each : open_) {
    const std::shared_ptr<client_connection> client = each.client.lock();
    if (!client || client->admitted || client->closing) continue;
    if (!oldest) oldest = client;
    ++handshaking;
  }
  if (handshaking < max_handshakes_) {
    // The warning is armed again only below half the limit (under 64 for 128), so a count hovering
    // at the limit logs once.
    if (handshaking < max_handshakes_ / 2) closing_handshakes_ = false;
    return;
  }
  const ws_server::connection_ptr connection = std::static_pointer_cast<ws_server::connection_type>(
      oldest->handle.lock());
  if (!connection) return;
  if (!closing_handshakes_) {
    VEXO_API_WARNING("%zu connections are in their opening handshake, the most allowed: each new one closes the "
                     "oldest of them\n",
                     handshaking);
  }
  closing_handshakes_ = true;
  // Later scans skip a closing client even while its connection lives on, so the next newcomer
  // closes the next oldest.
  oldest->closing = true;
  connection->terminate(websocketpp::error::make_error_code(websocketpp::error::open_handshake_timeout));
}

}  // namespace vexo::api
