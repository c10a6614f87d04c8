#include "vexo/router/log.h"

namespace vexo::router {

util::logging::logger& log() {
  // Never destroyed: workers may still log while the process exits.
  static util::logging::logger* const the_log = new util::logging::logger();
  return *the_log;
}

void log(std::int32_t type, const std::string& text) { log().log(type, text); }

void log(const std::string& text) { log().log(text); }

}  // namespace vexo::router
