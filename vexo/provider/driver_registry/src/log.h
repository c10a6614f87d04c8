#pragma once
// The audio device settings provider logs to the process-wide logger under "driver_registry";
// nothing is formatted unless the logger's level admits the entry. Messages carry their line end.

#include "ostrel/util/LoggerMgr.h"

#define VEXO_DRIVER_REGISTRY_SUBSYSTEM "driver_registry"
#define VEXO_DRIVER_REGISTRY_LOG_ERROR(...) OSTREL_UTIL_LOG_ERROR(VEXO_DRIVER_REGISTRY_SUBSYSTEM, __VA_ARGS__)
#define VEXO_DRIVER_REGISTRY_LOG_INFO(...) OSTREL_UTIL_LOG_INFO(VEXO_DRIVER_REGISTRY_SUBSYSTEM, __VA_ARGS__)
