#pragma once
// One client connection of the HTTP file server, and the set of live ones. A connection reads
// one request (up to 8192 bytes a read), writes one reply and closes. Everything but the
// manager's stop_all runs on the server's I/O thread; the manager's mutex guards its set.

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "vexo/api/content_store.h"
#include "vexo/api/http_reply.h"
#include "vexo/api/http_request.h"
#include "vexo/util/shared_object.h"

namespace vexo::api {

class http_connection_manager;

class http_connection : public util::shared_object<http_connection> {
 public:
  http_connection(boost::asio::ip::tcp::socket socket, http_connection_manager& manager, content_store& store,
                  std::uint16_t port);
  ~http_connection() override = default;

  void start();
  void stop();

 private:
  void _read();
  void _write();

  boost::asio::ip::tcp::socket socket_;
  http_connection_manager& manager_;
  content_store& store_;
  const std::uint16_t port_;
  std::array<char, 8192> buffer_;
  http_request request_;
  http_request_parser parser_;
  http_reply reply_;
  std::string head_;
};

class http_connection_manager : public util::non_copyable {
 public:
  ~http_connection_manager() override = default;

  void start(const std::shared_ptr<http_connection>& connection);
  void stop(const std::shared_ptr<http_connection>& connection);
  // Closes every connection; only while the I/O thread does not run.
  void stop_all();

 private:
  std::mutex mutex_;
  std::set<std::shared_ptr<http_connection>> connections_;
};

}  // namespace vexo::api
