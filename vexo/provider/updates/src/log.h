#pragma once
// The updates endpoint's log entries go to the process-wide logger under the subsystem
// "provider_updates"; nothing is formatted unless the logger's level admits the entry. Messages
// carry their own line end.

#include "ostrel/util/LoggerMgr.h"

#define VEXO_UPDATES_SUBSYSTEM "provider_updates"
#define VEXO_UPDATES_LOG_ERROR(...) OSTREL_UTIL_LOG_ERROR(VEXO_UPDATES_SUBSYSTEM, __VA_ARGS__)
#define VEXO_UPDATES_LOG_WARNING(...) OSTREL_UTIL_LOG_WARNING(VEXO_UPDATES_SUBSYSTEM, __VA_ARGS__)
#define VEXO_UPDATES_LOG_INFO(...) OSTREL_UTIL_LOG_INFO(VEXO_UPDATES_SUBSYSTEM, __VA_ARGS__)
#define VEXO_UPDATES_LOG_DEBUG(...) OSTREL_UTIL_LOG_DEBUG(VEXO_UPDATES_SUBSYSTEM, __VA_ARGS__)
