/*
 * Translates the WebSocket library's log channels into levels of the process-wide logger and
 * writes its messages there.
 */
#include "websocket_log.h"

namespace vexo::util::websocket {

using ostrel::util::LoggerMgr;
using ostrel::util::ui32;
using websocketpp::log::elevel;

ui32 access_log_level(websocketpp::log::level) { return LoggerMgr::Info; }

ui32 error_log_level(websocketpp::log::level channel) {
  // The whole value is compared, so several channel bits combined fall through to Info.
  switch (channel) {
    case elevel::devel:
      return LoggerMgr::Development;
    case elevel::library:
      return LoggerMgr::Debug;
    case elevel::warn:
      return LoggerMgr::Warning;
    case elevel::rerror:
    case elevel::fatal:
      return LoggerMgr::Error;
    default:  // info and any other channel
      return LoggerMgr::Info;
  }
}

void write_library_log(ui32 level, const char* channel_name, const char* message) {
  // The message is an argument, not the format, so percent signs in it stay literal.
  OSTREL_UTIL_LOG("global", level, "[%s] %s\n", channel_name, message);
}

}  // namespace vexo::util::websocket
