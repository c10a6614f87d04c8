#pragma once
// The WebSocket library's logging policy, writing "[<channel>] <text>\n" into the logger
// manager's subsystem "global" (access lines at Info; error lines by channel; a line repeating
// the one before is counted instead), and the server configuration that uses it: Asio without
// TLS, the mutex concurrency policy, the message manager that tells connections when a client's
// message begins, reads of 4 KiB, the server's own reading of a frame's payload and checks of its
// length and of a text message's end, every other setting the library's default. The library
// calls the logger from any thread; its lock serialises the writes.

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/logger/levels.hpp>
#include <websocketpp/message_buffer/alloc.hpp>
#include <websocketpp/message_buffer/message.hpp>
#include <websocketpp/server.hpp>

#include <string>

#include "counted_message_manager.h"
#include "ostrel/util/LoggerMgr.h"

namespace websocketpp {
namespace log {

template <typename concurrency, typename names>
class klogger {
 public:
  explicit klogger(channel_type_hint::value hint = channel_type_hint::access)
      : hint_(hint), static_channels_(0xffffffff), dynamic_channels_(0) {}
  klogger(level channels, channel_type_hint::value hint)
      : hint_(hint), static_channels_(channels), dynamic_channels_(0) {}

  void set_channels(level channels) {
    scoped_lock_type lock(mutex_);
    dynamic_channels_ |= (channels & static_channels_);
  }
  void clear_channels(level channels) {
    scoped_lock_type lock(mutex_);
    dynamic_channels_ &= ~channels;
  }
  void write(level channel, const std::string& text) { write(channel, text.c_str()); }
  void write(level channel, const char* text) {
    scoped_lock_type lock(mutex_);
    if (!dynamic_test(channel)) return;
    // A line that repeats the one before (a frame per line from a client that goes on sending
    // while its connection closes, say) is counted, and the count written with the next other.
    if (channel == last_channel_ && last_text_ == text) {
      ++repeats_;
      return;
    }
    if (repeats_ != 0) {
      OSTREL_UTIL_LOG("global", level_for(last_channel_), "[%s] (the line before came %zu times more)\n",
                      names::channel_name(last_channel_), repeats_);
    }
    repeats_ = 0;
    last_channel_ = channel;
    last_text_ = text;
    OSTREL_UTIL_LOG("global", level_for(channel), "[%s] %s\n", names::channel_name(channel), text);
  }
  bool static_test(level channel) const { return (channel & static_channels_) != 0; }
  bool dynamic_test(level channel) { return (channel & dynamic_channels_) != 0; }

 private:
  using scoped_lock_type = typename concurrency::scoped_lock_type;
  using mutex_type = typename concurrency::mutex_type;
  using manager = ostrel::util::LoggerMgr;

  ostrel::util::ui32 level_for(level channel) const {
    if (hint_ == channel_type_hint::access) return manager::Info;
    switch (channel) {
      case elevel::devel:
        return manager::Development;
      case elevel::library:
        return manager::Debug;
      case elevel::warn:
        return manager::Warning;
      case elevel::rerror:
      case elevel::fatal:
        return manager::Error;
      default:
        return manager::Info;
    }
  }

  mutex_type mutex_;
  const channel_type_hint::value hint_;
  const level static_channels_;
  level dynamic_channels_;
  level last_channel_ = 0;
  std::string last_text_;
  std::size_t repeats_ = 0;
};

}  // namespace log

namespace config {

struct api_config : public asio {
  using type = api_config;
  using base = asio;
  using concurrency_type = base::concurrency_type;
  using request_type = base::request_type;
  using response_type = base::response_type;
  using message_type = websocketpp::message_buffer::message<vexo::api::counted_message_manager>;
  using con_msg_manager_type = vexo::api::counted_message_manager<message_type>;
  using endpoint_msg_manager_type = websocketpp::message_buffer::alloc::endpoint_msg_manager<con_msg_manager_type>;
  using alog_type = websocketpp::log::klogger<concurrency_type, websocketpp::log::alevel>;
  using elog_type = websocketpp::log::klogger<concurrency_type, websocketpp::log::elevel>;
  using rng_type = base::rng_type;
  // A read takes at most this much of one connection: a client that floods gets through in small
  // turns between the other clients' frames (the library's default is 16 KiB).
  static const size_t connection_read_buffer_size = 4096;

  struct transport_config : public base::transport_config {
    using concurrency_type = type::concurrency_type;
    using alog_type = type::alog_type;
    using elog_type = type::elog_type;
    using request_type = type::request_type;
    using response_type = type::response_type;
    using socket_type = websocketpp::transport::asio::basic_socket::endpoint;
  };

  using transport_type = websocketpp::transport::asio::endpoint<transport_config>;
};

}  // namespace config

namespace processor {

// The server's own reading of a frame's payload (payload_reading.cpp): what the library's does, a
// word at a time where the library goes byte by byte. Declared here, before any connection is
// instantiated with this configuration.
template <>
size_t hybi13<config::api_config>::process_payload_bytes(uint8_t* buf, size_t len, lib::error_code& ec);

// Its checks of a frame's length and of a text message's end (frame_checks.cpp): closed as RFC
// 6455 asks where the library closes with other codes, or not at all.
template <>
lib::error_code hybi13<config::api_config>::validate_incoming_extended_header(frame::basic_header h,
                                                                              frame::extended_header e) const;
template <>
lib::error_code hybi13<config::api_config>::finalize_message();

}  // namespace processor
}  // namespace websocketpp
