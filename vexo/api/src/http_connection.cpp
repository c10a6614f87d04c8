#include "http_connection.h"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <vector>

#include "log.h"

namespace vexo::api {

namespace {

// The most bytes one write hands to the socket, so that a slow reader's progress is seen.
constexpr std::size_t write_piece = 65536;

}  // namespace

http_connection::http_connection(boost::asio::ip::tcp::socket socket, http_connection_manager& manager,
                                 content_store& store, std::uint16_t port, const http_server::limits& bounds)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      manager_(manager),
      store_(store),
      port_(port),
      bounds_(bounds),
      serial_(manager.next_serial()),
      parser_(bounds.max_head_size, bounds.max_headers) {}

void http_connection::start() {
  // The whole head must come within the time, however slowly it trickles in.
  _deadline(std::chrono::steady_clock::now() + bounds_.request_timeout);
  _read();
}

void http_connection::stop() {
  timer_.cancel();
  boost::system::error_code error;
  socket_.close(error);
  if (error) VEXO_API_ERROR("http_connection::stop: exception: %s\n", error.message().c_str());
}

void http_connection::_read() {
  std::shared_ptr<http_connection> self = shared_from_this();
  socket_.async_read_some(boost::asio::buffer(buffer_), [self](const boost::system::error_code& error,
                                                               std::size_t size) {
    if (error) {
      if (error != boost::asio::error::operation_aborted) self->manager_.stop(self);
      return;
    }
    std::size_t used = 0;
    switch (self->parser_.parse(self->request_, self->buffer_.data(), self->buffer_.data() + size, used)) {
      case http_request_parser::result::complete:
        self->_reply(is_loopback_host(self->request_, self->port_) ? self->store_.handle_request(self->request_)
                                                                   : http_reply::make_standard_reply(400));
        break;
      case http_request_parser::result::invalid:
        self->_reply(http_reply::make_standard_reply(400));
        break;
      case http_request_parser::result::too_large:
        self->_reply(http_reply::make_standard_reply(431));
        break;
      case http_request_parser::result::incomplete:
        self->_read();
        break;
    }
  });
}

void http_connection::_reply(http_reply reply) {
  reading_ = false;
  // What was parsed is not needed any more.
  request_ = http_request();
  reply_ = std::move(reply);
  _write();
}

void http_connection::_write() {
  head_ = reply_.head();
  // Head and content go out as one gathered write: a large file is not copied once more.
  const std::vector<boost::asio::const_buffer> buffers{boost::asio::buffer(head_), boost::asio::buffer(reply_.content)};
  const std::size_t size = head_.size() + reply_.content.size();
  transfer_deadline_ = std::chrono::steady_clock::now() + bounds_.write_timeout +
                       std::chrono::milliseconds(size * 1000 / std::max<std::size_t>(bounds_.min_write_rate, 1));
  std::shared_ptr<http_connection> self = shared_from_this();
  // Asked before each piece: a reader that takes nothing for the write time-out is dropped, and
  // one that takes a little at a time at the transfer's deadline.
  const auto progress = [self](const boost::system::error_code& error, std::size_t) -> std::size_t {
    if (error) return 0;
    self->_deadline(std::min(std::chrono::steady_clock::now() + self->bounds_.write_timeout, self->transfer_deadline_));
    return write_piece;
  };
  boost::asio::async_write(socket_, buffers, progress, [self](const boost::system::error_code& error, std::size_t) {
    if (!error) {
      boost::system::error_code ignored;
      self->socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    }
    if (error != boost::asio::error::operation_aborted) self->manager_.stop(self);
  });
}

void http_connection::_deadline(std::chrono::steady_clock::time_point when) {
  timer_.expires_at(when);
  std::shared_ptr<http_connection> self = shared_from_this();
  timer_.async_wait([self](const boost::system::error_code& error) {
    // A cancelled wait was replaced by a later deadline, or the connection stopped.
    if (error) return;
    // Reset, not closed in order: what a stalled reader left unsent is dropped at once.
    boost::system::error_code ignored;
    self->socket_.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    self->manager_.stop(self);
  });
}

void http_connection_manager::start(const std::shared_ptr<http_connection>& connection) {
  std::shared_ptr<http_connection> dropped;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (connections_.size() >= max_connections_) {
      const auto oldest = std::min_element(
          connections_.begin(), connections_.end(),
          [](const std::shared_ptr<http_connection>& a, const std::shared_ptr<http_connection>& b) {
            // Reading ones first, then by accept order.
            if (a->reading() != b->reading()) return a->reading();
            return a->serial() < b->serial();
          });
      if (!at_bound_) {
        VEXO_API_WARNING("Webserver holds %zu connections, its most: each new one closes the oldest that has "
                         "not sent its request.\n",
                         connections_.size());
        at_bound_ = true;
      }
      if (oldest == connections_.end() || !(*oldest)->reading()) {
        dropped = connection;
      } else {
        dropped = *oldest;
        connections_.erase(oldest);
      }
    } else if (connections_.size() < max_connections_ / 2) {
      at_bound_ = false;
    }
    if (dropped != connection) connections_.insert(connection);
  }
  if (dropped) dropped->stop();
  if (dropped != connection) connection->start();
}

void http_connection_manager::stop(const std::shared_ptr<http_connection>& connection) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    connections_.erase(connection);
  }
  connection->stop();
}

void http_connection_manager::stop_all() {
  std::set<std::shared_ptr<http_connection>> all;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    all.swap(connections_);
  }
  for (const std::shared_ptr<http_connection>& each : all) each->stop();
}

}  // namespace vexo::api
