#pragma once
// The crash-reporting module logs to the process-wide logger under the subsystem "global";
// nothing is formatted unless the logger's level admits the entry. Messages carry their line end.

#include "ostrel/util/LoggerMgr.h"

#define VEXO_SENTRY_SUBSYSTEM "global"
#define VEXO_SENTRY_LOG_ERROR(...) OSTREL_UTIL_LOG_ERROR(VEXO_SENTRY_SUBSYSTEM, __VA_ARGS__)
#define VEXO_SENTRY_LOG_WARNING(...) OSTREL_UTIL_LOG_WARNING(VEXO_SENTRY_SUBSYSTEM, __VA_ARGS__)
#define VEXO_SENTRY_LOG_INFO(...) OSTREL_UTIL_LOG_INFO(VEXO_SENTRY_SUBSYSTEM, __VA_ARGS__)
#define VEXO_SENTRY_LOG_DEBUG(...) OSTREL_UTIL_LOG_DEBUG(VEXO_SENTRY_SUBSYSTEM, __VA_ARGS__)
