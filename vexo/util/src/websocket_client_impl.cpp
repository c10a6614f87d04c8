/*
 * Runs a WebSocket client to the local machine on a thread of its own, whose event loop drives
 * connections, callbacks and retries. start makes the loop and the thread, and _run makes the
 * first attempt; a closed or failed connection arms a timer that leads through _reconnect to the
 * next port. The owner's lock guards the state, and _on_open and _on_ended release it around their
 * callbacks.
 */
#include "websocket_client_impl.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "log.h"
#include "vexo/util/rw_lock_guard.h"

namespace vexo::util {
namespace {

// A callback's exception is logged here, so that the library's handler that called it still
// finishes (reading on, say).
template <typename Callback, typename... Args>
void call_logged(const Callback& callback, Args&&... args) {
  // A callback may be left unset.
  if (!callback) return;
  try {
    callback(std::forward<Args>(args)...);
  }
  OSTREL_UTIL_CATCH_AND_LOG_SUBSYSTEM(VEXO_UTIL_SUBSYSTEM)
}

}  // namespace

websocket_client::impl::impl(rw_lock& lock, event_callback on_open, message_callback on_message,
                             event_callback on_close, event_callback on_fail)
    : lock_(lock),
      on_open_(std::move(on_open)),
      on_message_(std::move(on_message)),
      on_close_(std::move(on_close)),
      on_fail_(std::move(on_fail)) {
  endpoint_.clear_access_channels(websocketpp::log::alevel::all);
}

websocket_client::impl::~impl() = default;

void websocket_client::impl::start() {
  writer_lock_guard guard(lock_);
  // A joinable thread marks a running client; the join in stop clears that mark.
  if (thread_.joinable()) {
    VEXO_UTIL_LOG_INFO("ignoring request to start websocket client -> already started!\n");
    return;
  }
  // The endpoint stays bound to the event loop of its first run.
  if (event_loop_ != nullptr) {
    VEXO_UTIL_LOG_WARNING("ignoring request to start websocket client -> it cannot run again after a stop!\n");
    return;
  }
  // Made here rather than on the new thread, so that a stop coming at once has a loop to stop.
  event_loop_ = std::make_unique<boost::asio::io_context>();
  // The guard is still held, so _run waits at its own lock until start has returned.
  thread_ = std::thread(&impl::_run, this);
}

void websocket_client::impl::_run() {
  {
    writer_lock_guard guard(lock_);
    std::error_code error;
    endpoint_.init_asio(event_loop_.get(), error);
    // Made even if init_asio failed, because the cleanup after the loop uses the timer without a
    // test.
    reconnect_timer_ = std::make_unique<boost::asio::steady_timer>(*event_loop_);
    if (!error) {
      if (const auto connection = _connect_locked()) endpoint_.connect(connection);
    }
  }
  try {
    // Returns once the loop is stopped or has no work left. If stop came first, it returns at
    // once.
    event_loop_->run();
  }
  OSTREL_UTIL_CATCH_AND_LOG_SUBSYSTEM(VEXO_UTIL_SUBSYSTEM)
  writer_lock_guard guard(lock_);
  reconnect_timer_->cancel();
  reconnect_timer_.reset();
}

websocket_client::impl::endpoint_type::connection_ptr websocket_client::impl::_connect_locked() {
  // With ports 9010 to 9012, current_port_ 0 gives 9010, then 9011 and 9012 follow, and 9013 wraps
  // back to 9010. The sum is kept in an int so that 65535 + 1 exceeds last_port_ instead of
  // wrapping to 0.
  int port = current_port_ < first_port_ ? first_port_ : current_port_ + 1;
  if (port > last_port_) port = first_port_;
  current_port_ = static_cast<std::uint16_t>(port);

  std::error_code error;
  const auto connection = endpoint_.get_connection("ws://127.0.0.1:" + std::to_string(port), error);
  if (error) return nullptr;
  connection->set_open_handler([this](websocketpp::connection_hdl hdl) { _on_open(std::move(hdl)); });
  connection->set_message_handler([this](websocketpp::connection_hdl hdl, endpoint_type::message_ptr message) {
    _on_message(std::move(hdl), std::move(message));
  });
  connection->set_close_handler([this](websocketpp::connection_hdl) { _on_ended(on_close_); });
  connection->set_fail_handler([this](websocketpp::connection_hdl) { _on_ended(on_fail_); });
  // The subprotocol is part of the opening handshake, so it has to be added before connecting. Any
  // other format value requests none.
  if (format_ == format_protobuf) {
    connection->add_subprotocol("protobuf", error);
  } else if (format_ == format_json) {
    connection->add_subprotocol("json", error);
  }
  // A weak handle: it lets send find the connection without keeping it alive.
  connection_ = connection;
  return connection;
}

void websocket_client::impl::_on_open(websocketpp::connection_hdl) {
  {
    // The scope ends before the callback, so on_open_ can call send, which takes the lock itself.
    writer_lock_guard guard(lock_);
    connected_ = true;
  }
  call_logged(on_open_);
}

void websocket_client::impl::_on_message(websocketpp::connection_hdl, endpoint_type::message_ptr message) {
  // Held for the whole callback, so other threads that need the writer lock wait until it returns.
  reader_lock_guard guard(lock_);
  call_logged(on_message_, message->get_payload());
}

// The callback is a reference to a const member, so it can be read without the lock.
void websocket_client::impl::_on_ended(const event_callback& callback) {
  {
    writer_lock_guard guard(lock_);
    connected_ = false;
  }
  call_logged(callback);
  writer_lock_guard guard(lock_);
  if (reconnect_timer_ != nullptr) {
    reconnect_timer_->expires_after(std::chrono::milliseconds(1000));
    reconnect_timer_->async_wait([this](const boost::system::error_code& error) { _reconnect(error); });
  }
}

void websocket_client::impl::_reconnect(const boost::system::error_code& error) {
  if (error) return;  // cancelled
  writer_lock_guard guard(lock_);
  if (const auto connection = _connect_locked()) endpoint_.connect(connection);
}

void websocket_client::impl::stop() {
  {
    // This lock must be released before the join: the client's thread takes the writer lock in its
    // handlers and at the end of _run, and would otherwise never finish.
    reader_lock_guard guard(lock_);
    if (!thread_.joinable()) {
      VEXO_UTIL_LOG_INFO("ignoring request to stop websocket client -> already stopped!\n");
      return;
    }
    event_loop_->stop();
  }
  thread_.join();
  writer_lock_guard guard(lock_);
  // The connection is gone with its loop: later sends must fail.
  if (connected_) {
    connected_ = false;
    // A stopped loop delivers no close event, so the owner is told here, with the writer lock
    // held, unlike in _on_ended.
    call_logged(on_close_);
  }
}

void websocket_client::impl::set_port_range(std::uint16_t first, std::uint16_t last) {
  writer_lock_guard guard(lock_);
  first_port_ = first;
  last_port_ = last;
  // Makes the next attempt begin at a nonzero first port. A connection already open is left alone.
  current_port_ = 0;
}

void websocket_client::impl::set_format(std::int32_t format, std::int32_t frame_opcode) {
  // The opcode applies from the next send, but the format only from the next connection, when the
  // subprotocol is requested.
  writer_lock_guard guard(lock_);
  format_ = format;
  frame_opcode_ = frame_opcode;
}

std::int32_t websocket_client::impl::get_format() {
  reader_lock_guard guard(lock_);
  return format_;
}

bool websocket_client::impl::send(const std::string& payload) {
  reader_lock_guard guard(lock_);
  if (!connected_) return false;
  std::error_code error;
  // Success means that the library accepted the message, not that the peer received it.
  endpoint_.send(connection_, payload, static_cast<websocketpp::frame::opcode::value>(frame_opcode_), error);
  return !error;
}

}  // namespace vexo::util
