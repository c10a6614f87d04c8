#pragma once
// The router log: the one process-wide logger through which all of the router's code writes.
// The router facade gives it its sink; without one, lines are dropped. Any thread may log.
// VEXO_ROUTER_LOG formats a line only when the sink would write it:
//   VEXO_ROUTER_LOG(vexo::util::logging::info, "pushing request %s onto %s\n", a.c_str(), b.c_str());

#include <cstdint>
#include <string>

#include "vexo/util/logging/logger.h"
#include "vexo/util/string_format.h"

namespace vexo::router {

util::logging::logger& log();
void log(std::int32_t type, const std::string& text);
// At info.
void log(const std::string& text);

}  // namespace vexo::router

#define VEXO_ROUTER_LOG(type, ...)                                                 \
  do {                                                                             \
    const ::vexo::util::logging::logger& vexoRouterLog_ = ::vexo::router::log();   \
    const std::int32_t vexoRouterLogType_ = (type);                                \
    if (vexoRouterLog_.enabled(vexoRouterLogType_)) {                              \
      vexoRouterLog_.log(vexoRouterLogType_, ::vexo::util::string_format(__VA_ARGS__)); \
    }                                                                              \
  } while (false)
#define VEXO_ROUTER_INFO(...) VEXO_ROUTER_LOG(::vexo::util::logging::info, __VA_ARGS__)
#define VEXO_ROUTER_WARNING(...) VEXO_ROUTER_LOG(::vexo::util::logging::warning, __VA_ARGS__)
#define VEXO_ROUTER_ERROR(...) VEXO_ROUTER_LOG(::vexo::util::logging::error, __VA_ARGS__)
