#pragma once
// The store's log entries go to the process-wide logger under the channel "settings".

#include "ostrel/util/LoggerMgr.h"

#define VEXO_SETTINGS_LOG_ERROR(...) OSTREL_UTIL_LOG_ERROR("settings", __VA_ARGS__)
#define VEXO_SETTINGS_LOG_WARNING(...) OSTREL_UTIL_LOG_WARNING("settings", __VA_ARGS__)
