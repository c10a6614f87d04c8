#pragma once
// The downloader's log entries go to the process-wide logger under the subsystem "downloader";
// nothing is formatted unless the logger's level admits the entry. Messages carry their own
// line end.

#include "ostrel/util/LoggerMgr.h"

#define VEXO_DOWNLOADER_SUBSYSTEM "downloader"
#define VEXO_DOWNLOADER_LOG_ERROR(...) OSTREL_UTIL_LOG_ERROR(VEXO_DOWNLOADER_SUBSYSTEM, __VA_ARGS__)
#define VEXO_DOWNLOADER_LOG_WARNING(...) OSTREL_UTIL_LOG_WARNING(VEXO_DOWNLOADER_SUBSYSTEM, __VA_ARGS__)
#define VEXO_DOWNLOADER_LOG_DEBUG(...) OSTREL_UTIL_LOG_DEBUG(VEXO_DOWNLOADER_SUBSYSTEM, __VA_ARGS__)
