/*
 * Passes messages to the process-wide logger under one channel name, after turning the message
 * type into the manager's level; a type with no level is dropped and reported as disabled.
 */
#include "vexo/util/logging/klog_sink.h"

#include <utility>

#include "ostrel/util/LoggerMgr.h"

namespace vexo::util::logging {

namespace {

using ostrel::util::LoggerMgr;

// The manager's level for a line type; 0 for a type no level stands for.
ostrel::util::ui32 level_of(std::int32_t type) {
  switch (type) {
    case info:
      return LoggerMgr::Info;
    case warning:
      return LoggerMgr::Warning;
    case error:
      return LoggerMgr::Error;
    default:
      return 0;
  }
}

}  // namespace

klog_sink::klog_sink(std::string channel) : channel_(std::move(channel)) {}

void klog_sink::log_message(std::int32_t type, const std::string& text) {
  const ostrel::util::ui32 level = level_of(type);
  if (level == 0) return;
  // The text goes in as an argument, so a percent sign in it is printed as it stands.
  OSTREL_UTIL_LOG(channel_.c_str(), level, "%s", text.c_str());
}

bool klog_sink::is_enabled(std::int32_t type) const {
  const ostrel::util::ui32 level = level_of(type);
  return level != 0 && ostrel::util::GlobalLoggerMgr::Instance().GetLevel() >= level;
}

}  // namespace vexo::util::logging
