#pragma once
// A small HTTP/1.0 server on 127.0.0.1 that serves only what was registered (files and data,
// by exact key), one request per connection, to clients that name the loopback address or
// localhost in their Host header. It binds the first free port of its range on start and runs
// every socket operation on one thread of its own. Registrations and URL lookups may come from
// any thread; start and stop from one owner thread. Destruction stops it.
//
// Bounds on its clients (limits): a request head larger than max_head_size bytes or with more
// than max_headers headers gets 431 and the connection closes; a request body is never read. A
// connection that has not sent its whole head within request_timeout, whose reply makes no
// progress for write_timeout, or whose reply is not all written within write_timeout plus the
// time its size takes at min_write_rate bytes a second, is closed (so a reader that takes a
// little at a time holds its place for a bounded time). At most max_connections are open: a new one past that
// closes the oldest connection still sending its request (or itself, when none is). A failed
// accept (descriptors used up, say) is retried after accept_retry. Each episode of the last two
// is logged once on "api".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vexo/api/http_request.h"
#include "vexo/util/non_copyable.h"

namespace vexo::api {

// The bounds above; tests make them small.
struct http_server_limits {
  std::size_t max_head_size = http_request_parser::default_max_head_size;
  std::size_t max_headers = http_request_parser::default_max_headers;
  std::chrono::milliseconds request_timeout{10000};
  std::chrono::milliseconds write_timeout{30000};
  std::size_t min_write_rate = std::size_t{1} << 20;
  std::size_t max_connections = 64;
  std::chrono::milliseconds accept_retry{100};
};

class http_server : public util::non_copyable {
 public:
  using limits = http_server_limits;

  http_server(std::uint16_t first_port, std::uint16_t last_port, const limits& bounds = limits());
  ~http_server() override;

  // Binds the first free port of the range and starts serving; logs an Error when none binds.
  void start();
  // Stops serving, closes every connection and joins the thread; the port becomes 0.
  void stop();

  // Each returns the key ("/" + name, or the hashed name).
  std::string add_content(const std::string& name, const std::string& file_path);
  std::string add_content_data(const std::string& name, const std::string& data, const std::string& content_type,
                               bool no_cache);
  std::string add_hashed_content(const std::string& data, const std::string& content_type);
  bool has_content(const std::string& path);
  // "http://127.0.0.1:<port><key>" for a registered key; a text that already begins with
  // "http://127.0.0.1:" unchanged; empty (logged) before start, for an empty or unknown path.
  std::string get_proper_url(const std::string& path);
  // The port served; 0 while not serving.
  std::uint16_t port() const;

 private:
  class impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace vexo::api
