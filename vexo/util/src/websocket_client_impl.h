#pragma once
// The state and the WebSocket++ client behind websocket_client, guarded by the owner's lock
// (websocket_client.h states the threading rules). Methods named _locked expect the writer lock
// held by the caller; the handlers run on the client's thread and take the lock themselves.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "vexo/util/rw_lock.h"
#include "vexo/util/websocket_client.h"
#include "websocket_log.h"

namespace vexo::util {

// The library's plain (no TLS) Asio client with the logging policy of websocket_log.h.
struct websocket_client_config : websocketpp::config::asio_client {
  using type = websocket_client_config;
  using base = websocketpp::config::asio_client;
  using alog_type = websocket::log_policy<websocketpp::log::alevel>;
  using elog_type = websocket::log_policy<websocketpp::log::elevel>;
  struct transport_config : base::transport_config {
    using alog_type = type::alog_type;
    using elog_type = type::elog_type;
  };
  using transport_type = websocketpp::transport::asio::endpoint<transport_config>;
};

class websocket_client::impl {
 public:
  impl(rw_lock& lock, event_callback on_open, message_callback on_message, event_callback on_close,
       event_callback on_fail);
  ~impl();

  void start();
  void stop();
  void set_port_range(std::uint16_t first, std::uint16_t last);
  void set_format(std::int32_t format, std::int32_t frame_opcode);
  std::int32_t get_format();
  bool send(const std::string& payload);

 private:
  using endpoint_type = websocketpp::client<websocket_client_config>;

  // The client's thread: runs the event loop until stop.
  void _run();
  // The next port's connection with this client's handlers, not yet started; null on error.
  endpoint_type::connection_ptr _connect_locked();
  void _on_open(websocketpp::connection_hdl connection);
  void _on_message(websocketpp::connection_hdl connection, endpoint_type::message_ptr message);
  // Close and fail: tell the owner, then try the next port after a second.
  void _on_ended(const event_callback& callback);
  void _reconnect(const boost::system::error_code& error);

  rw_lock& lock_;
  std::int32_t format_ = -1;
  std::uint16_t current_port_ = 0;
  std::uint16_t first_port_ = 9010;
  std::uint16_t last_port_ = 9010;
  std::int32_t frame_opcode_ = opcode_text;
  const event_callback on_open_;
  const message_callback on_message_;
  const event_callback on_close_;
  const event_callback on_fail_;
  bool connected_ = false;
  // Made by the first start; outlives the endpoint, whose connections and resolver use it.
  std::unique_ptr<boost::asio::io_context> event_loop_;
  endpoint_type endpoint_;
  websocketpp::connection_hdl connection_;
  // Present while the client's thread runs.
  std::unique_ptr<boost::asio::steady_timer> reconnect_timer_;
  std::thread thread_;
};

}  // namespace vexo::util
