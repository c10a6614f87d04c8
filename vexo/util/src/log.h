#pragma once
// The module's log entries go to the process-wide logger under the subsystem "util"; nothing is
// formatted unless the logger's level admits the entry. Messages carry their own line end.

#include "ostrel/util/LoggerMgr.h"

#define VEXO_UTIL_SUBSYSTEM "util"
#define VEXO_UTIL_LOG_ERROR(...) OSTREL_UTIL_LOG_ERROR(VEXO_UTIL_SUBSYSTEM, __VA_ARGS__)
#define VEXO_UTIL_LOG_WARNING(...) OSTREL_UTIL_LOG_WARNING(VEXO_UTIL_SUBSYSTEM, __VA_ARGS__)
#define VEXO_UTIL_LOG_INFO(...) OSTREL_UTIL_LOG_INFO(VEXO_UTIL_SUBSYSTEM, __VA_ARGS__)
#define VEXO_UTIL_LOG_DEBUG(...) OSTREL_UTIL_LOG_DEBUG(VEXO_UTIL_SUBSYSTEM, __VA_ARGS__)
