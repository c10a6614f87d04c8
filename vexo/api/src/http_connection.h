#pragma once
// One client connection of the HTTP file server, and the set of live ones. A connection reads
// one request (up to 8192 bytes a read, its head bounded by the server's limits), writes one
// reply and closes; a deadline timer closes it when its request or its reply stalls, or its reply
// takes longer than its size allows. The manager
// holds at most the limit's count of connections. Everything but the manager's stop_all runs on
// the server's I/O thread; the manager's mutex guards its set.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "vexo/api/content_store.h"
#include "vexo/api/http_reply.h"
#include "vexo/api/http_request.h"
#include "vexo/api/http_server.h"
#include "vexo/util/shared_object.h"

namespace vexo::api {

class http_connection_manager;

class http_connection : public util::shared_object<http_connection> {
 public:
  http_connection(boost::asio::ip::tcp::socket socket, http_connection_manager& manager, content_store& store,
                  std::uint16_t port, const http_server::limits& bounds);
  ~http_connection() override = default;

  void start();
  void stop();

  // Still reading its request; the order in which connections were accepted.
  bool reading() const { return reading_; }
  std::uint64_t serial() const { return serial_; }

 private:
  void _read();
  void _reply(http_reply reply);
  void _write();
  // Closes the connection unless it makes progress by then.
  void _deadline(std::chrono::steady_clock::time_point when);

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  http_connection_manager& manager_;
  content_store& store_;
  const std::uint16_t port_;
  const http_server::limits& bounds_;
  const std::uint64_t serial_;
  bool reading_ = true;
  std::array<char, 8192> buffer_;
  http_request request_;
  http_request_parser parser_;
  http_reply reply_;
  std::string head_;
  // When the whole reply must have been written.
  std::chrono::steady_clock::time_point transfer_deadline_;
};

class http_connection_manager : public util::non_copyable {
 public:
  explicit http_connection_manager(std::size_t max_connections) : max_connections_(max_connections) {}
  ~http_connection_manager() override = default;

  // Adds and starts the connection; past the bound, first stops the oldest connection still
  // reading its request (or does not start this one when no other is reading).
  void start(const std::shared_ptr<http_connection>& connection);
  void stop(const std::shared_ptr<http_connection>& connection);
  // Closes every connection; only while the I/O thread does not run.
  void stop_all();
  // The next connection's place in the accept order.
  std::uint64_t next_serial() { return next_serial_++; }

 private:
  const std::size_t max_connections_;
  std::uint64_t next_serial_ = 0;
  bool at_bound_ = false;  // an episode at the bound has been logged
  std::mutex mutex_;
  std::set<std::shared_ptr<http_connection>> connections_;
};

}  // namespace vexo::api
