#pragma once
// The API server's log lines go to the logger manager's subsystem "api"; nothing is formatted
// unless the manager's level admits the line. Untrusted text goes in as an argument only.

#include "ostrel/util/LoggerMgr.h"

#define VEXO_API_LOG(level, ...) OSTREL_UTIL_LOG("api", (level), __VA_ARGS__)
#define VEXO_API_ERROR(...) VEXO_API_LOG(::ostrel::util::LoggerMgr::Error, __VA_ARGS__)
#define VEXO_API_WARNING(...) VEXO_API_LOG(::ostrel::util::LoggerMgr::Warning, __VA_ARGS__)
#define VEXO_API_INFO(...) VEXO_API_LOG(::ostrel::util::LoggerMgr::Info, __VA_ARGS__)
#define VEXO_API_DEBUG(...) VEXO_API_LOG(::ostrel::util::LoggerMgr::Debug, __VA_ARGS__)

namespace vexo::api {

// Whether a line of the level would be written on "api".
inline bool log_enabled(ostrel::util::ui32 level) {
  return ostrel::util::GlobalLoggerMgr::Instance().GetLevel() >= level;
}

}  // namespace vexo::api
