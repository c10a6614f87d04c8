#pragma once
// The module's log entries go to the process-wide logger under the channel "vexo_configuration".

#include "ostrel/util/LoggerMgr.h"

#define VEXO_CONFIGURATION_SUBSYSTEM "vexo_configuration"
#define VEXO_CONFIGURATION_LOG_ERROR(...) OSTREL_UTIL_LOG_ERROR(VEXO_CONFIGURATION_SUBSYSTEM, __VA_ARGS__)
#define VEXO_CONFIGURATION_LOG_INFO(...) OSTREL_UTIL_LOG_INFO(VEXO_CONFIGURATION_SUBSYSTEM, __VA_ARGS__)
