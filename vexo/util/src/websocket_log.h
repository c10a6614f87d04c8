#pragma once
// The WebSocket library's logging policy: each message of an enabled channel becomes one entry
// of the process-wide logger under "global", "[<channel name>] <message>". Access-log messages
// (names = alevel) are logged at Info, error-log messages (names = elevel) at their channel's
// level. Any thread may write or change the channels.

#include <websocketpp/logger/levels.hpp>

#include <atomic>
#include <string>

#include "ostrel/util/LoggerMgr.h"

namespace vexo::util::websocket {

// The logger level of a channel of the library's log.
ostrel::util::ui32 access_log_level(websocketpp::log::level channel);
ostrel::util::ui32 error_log_level(websocketpp::log::level channel);
// Logs "[channel_name] message" under "global".
void write_library_log(ostrel::util::ui32 level, const char* channel_name, const char* message);

template <typename names>
class log_policy {
 public:
  explicit log_policy(websocketpp::log::channel_type_hint::value = websocketpp::log::channel_type_hint::access)
      : static_channels_(0xffffffff) {}
  log_policy(websocketpp::log::level channels, websocketpp::log::channel_type_hint::value)
      : static_channels_(channels) {}

  void set_channels(websocketpp::log::level channels) {
    if (channels == names::none) {
      clear_channels(names::all);
      return;
    }
    dynamic_channels_.fetch_or(channels & static_channels_);
  }
  void clear_channels(websocketpp::log::level channels) { dynamic_channels_.fetch_and(~channels); }

  void write(websocketpp::log::level channel, const std::string& message) { write(channel, message.c_str()); }
  void write(websocketpp::log::level channel, const char* message) {
    if (!dynamic_test(channel)) return;
    write_library_log(level_of(channel), names::channel_name(channel), message);
  }

  bool static_test(websocketpp::log::level channel) const { return (channel & static_channels_) != 0; }
  bool dynamic_test(websocketpp::log::level channel) const { return (channel & dynamic_channels_.load()) != 0; }

 private:
  static ostrel::util::ui32 level_of(websocketpp::log::level channel);

  const websocketpp::log::level static_channels_;
  std::atomic<websocketpp::log::level> dynamic_channels_{0};
};

template <>
inline ostrel::util::ui32 log_policy<websocketpp::log::alevel>::level_of(websocketpp::log::level channel) {
  return access_log_level(channel);
}
template <>
inline ostrel::util::ui32 log_policy<websocketpp::log::elevel>::level_of(websocketpp::log::level channel) {
  return error_log_level(channel);
}

}  // namespace vexo::util::websocket
