#include "http_connection.h"

#include <boost/asio/write.hpp>

#include <vector>

#include "log.h"

namespace vexo::api {

http_connection::http_connection(boost::asio::ip::tcp::socket socket, http_connection_manager& manager,
                                 content_store& store, std::uint16_t port)
    : socket_(std::move(socket)), manager_(manager), store_(store), port_(port) {}

void http_connection::start() { _read(); }

void http_connection::stop() {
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
    const http_request_parser::result result =
        self->parser_.parse(self->request_, self->buffer_.data(), self->buffer_.data() + size, used);
    if (result == http_request_parser::result::complete) {
      self->reply_ = is_loopback_host(self->request_, self->port_) ? self->store_.handle_request(self->request_)
                                                                   : http_reply::make_standard_reply(400);
      self->_write();
    } else if (result == http_request_parser::result::invalid) {
      self->reply_ = http_reply::make_standard_reply(400);
      self->_write();
    } else {
      self->_read();
    }
  });
}

void http_connection::_write() {
  head_ = reply_.head();
  // Head and content go out as one gathered write: a large file is not copied once more.
  const std::vector<boost::asio::const_buffer> buffers{boost::asio::buffer(head_), boost::asio::buffer(reply_.content)};
  std::shared_ptr<http_connection> self = shared_from_this();
  boost::asio::async_write(socket_, buffers, [self](const boost::system::error_code& error, std::size_t) {
    if (!error) {
      boost::system::error_code ignored;
      self->socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    }
    if (error != boost::asio::error::operation_aborted) self->manager_.stop(self);
  });
}

void http_connection_manager::start(const std::shared_ptr<http_connection>& connection) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    connections_.insert(connection);
  }
  connection->start();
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
