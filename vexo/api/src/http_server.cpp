/*
 * Serves stored content over HTTP on a loopback port, with one I/O thread running the accept loop.
 * start() takes the first port it can bind in the given range, queues an accept and launches the
 * thread; each accepted socket becomes a connection handed to the manager, sharing the content
 * store. stop() undoes this in reverse, after which start() can be called again. port_ ties the
 * two sides together: nonzero means started, and get_proper_url() builds its URLs from it. Content
 * can be added before the server is started.
 */
#include "vexo/api/http_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <thread>

#include "http_connection.h"
#include "log.h"
#include "vexo/api/content_store.h"
#include "vexo/util/rw_lock.h"
#include "vexo/util/rw_lock_guard.h"

namespace vexo::api {

class http_server::impl {
 public:
  impl(std::uint16_t first_port, std::uint16_t last_port, const limits& bounds)
      : first_port_(first_port), last_port_(last_port), bounds_(bounds), manager_(bounds.max_connections) {}

  void start() {
    util::writer_lock_guard guard(lock_);
    // The counter is 32 bits wide so that a last_port_ of 65535 ends the loop; a 16-bit one would
    // wrap to 0. With port_ already set the loop is skipped, so starting a started server does
    // nothing.
    for (std::uint32_t p = first_port_; p <= last_port_ && port_ == 0; ++p) {
      try {
        const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(),
                                                      static_cast<std::uint16_t>(p));
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen(boost::asio::socket_base::max_listen_connections);
        port_ = static_cast<std::uint16_t>(p);
        // Queued before the thread exists: io_.run() returns at once when it has no work.
        _accept();
        // Here, not on the thread: a stop that comes before the thread runs must hold.
        io_.restart();
        thread_ = std::thread([this] { _run(); });
      } catch (const boost::system::system_error& e) {
        // The acceptor must be closed again, or open() would fail for the next port because it is
        // already open.
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        port_ = 0;
        VEXO_API_WARNING("Webserver start failed. (%s) Trying another port.\n", e.code().message().c_str());
      }
    }
    if (port_ == 0) VEXO_API_ERROR("%s", "Webserver could not be started on any port.\n");
  }

  void stop() {
    // The I/O thread goes first, so that the acceptor and the sockets are closed by this
    // thread alone.
    io_.stop();
    // False when start() never succeeded or stop() already ran, as when the destructor follows an
    // explicit stop(). Must not be reached from a handler: a thread cannot join itself. Joining
    // before taking lock_ keeps readers from waiting on a running handler.
    if (thread_.joinable()) thread_.join();
    util::writer_lock_guard guard(lock_);
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    retry_timer_.cancel();
    manager_.stop_all();
    port_ = 0;
  }

  std::string get_proper_url(const std::string& path) {
    util::reader_lock_guard guard(lock_);
    if (port_ == 0) {
      VEXO_API_ERROR("%s", "Attempting to use http_server::get_proper_url() before the http_server is started.\n");
      return std::string();
    }
    if (path.empty()) {
      VEXO_API_ERROR("%s", "Empty path given to http_server::get_proper_url()\n");
      return std::string();
    }
    static const std::string own_prefix = "http://127.0.0.1:";
    if (path.compare(0, own_prefix.size(), own_prefix) == 0) return path;
    if (store_.has_content(path)) return own_prefix + std::to_string(port_) + path;
    VEXO_API_ERROR("Content for path (%s) is missing.\n", path.c_str());
    return std::string();
  }

  std::uint16_t port() {
    util::reader_lock_guard guard(lock_);
    return port_;
  }

  // Handed out without lock_, which guards port_ and not the content.
  content_store& store() { return store_; }

 private:
  void _run() {
    // An exception leaving a thread's function would end the whole process.
    try {
      io_.run();
    } catch (const std::exception& e) {
      VEXO_API_ERROR("http_server::run(): encountered exception: %s\n", e.what());
    }
  }

  void _accept() {
    // One accept is pending at a time; its handler queues the next, directly or through the retry
    // timer, which keeps io_.run() supplied with work.
    acceptor_.async_accept(next_socket_, [this](const boost::system::error_code& error) {
      if (!acceptor_.is_open()) return;
      if (error) {
        // Out of descriptors, say: the pending connection stays queued, and trying again at
        // once would only spin. Trying again later lets closing connections free some.
        if (!accept_failing_) {
          VEXO_API_WARNING("Webserver cannot accept connections (%s); trying again every %lld ms.\n",
                           error.message().c_str(), static_cast<long long>(bounds_.accept_retry.count()));
          accept_failing_ = true;
        }
        retry_timer_.expires_after(bounds_.accept_retry);
        retry_timer_.async_wait([this](const boost::system::error_code& cancelled) {
          if (!cancelled && acceptor_.is_open()) _accept();
        });
        return;
      }
      if (accept_failing_) {
        VEXO_API_INFO("%s", "Webserver accepts connections again.\n");
        accept_failing_ = false;
      }
      // A moved-from asio socket is as if newly constructed on the same context, so next_socket_
      // can take the next connection.
      manager_.start(std::make_shared<http_connection>(std::move(next_socket_), manager_, store_, port_, bounds_));
      _accept();
    });
  }

  const std::uint16_t first_port_;
  const std::uint16_t last_port_;
  const limits bounds_;
  // 0 while stopped. Written under the writer lock and only while no I/O thread runs, which is why
  // the accept handler reads it without locking.
  std::uint16_t port_ = 0;
  util::rw_lock lock_;
  // Connections refer to the store, the manager and the bounds: all outlive the I/O context's
  // handlers.
  content_store store_;
  http_connection_manager manager_;
  // Declared before the acceptor, socket and timer, which are built on it and must be destroyed
  // first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  boost::asio::ip::tcp::socket next_socket_{io_};
  boost::asio::steady_timer retry_timer_{io_};
  bool accept_failing_ = false;  // I/O thread only: an episode of failed accepts has been logged
  std::thread thread_;
};

http_server::http_server(std::uint16_t first_port, std::uint16_t last_port, const limits& bounds)
    : impl_(std::make_unique<impl>(first_port, last_port, bounds)) {}

http_server::~http_server() { impl_->stop(); }

void http_server::start() { impl_->start(); }
void http_server::stop() { impl_->stop(); }

std::string http_server::add_content(const std::string& name, const std::string& file_path) {
  return impl_->store().add_content(name, file_path);
}
std::string http_server::add_content_data(const std::string& name, const std::string& data,
                                          const std::string& content_type, bool no_cache) {
  return impl_->store().add_content_data(name, data, content_type, no_cache);
}
std::string http_server::add_hashed_content(const std::string& data, const std::string& content_type) {
  return impl_->store().add_hashed_content(data, content_type);
}
bool http_server::has_content(const std::string& path) { return impl_->store().has_content(path); }
std::string http_server::get_proper_url(const std::string& path) { return impl_->get_proper_url(path); }
std::uint16_t http_server::port() const { return impl_->port(); }

}  // namespace vexo::api
