#pragma once
// The installer's log entries go to the process-wide logger under the subsystem "installer";
// nothing is formatted unless the logger's level admits the entry. Messages carry their own
// line end.

#include "ostrel/util/LoggerMgr.h"

#define VEXO_INSTALLER_SUBSYSTEM "installer"
#define VEXO_INSTALLER_LOG_ERROR(...) OSTREL_UTIL_LOG_ERROR(VEXO_INSTALLER_SUBSYSTEM, __VA_ARGS__)
#define VEXO_INSTALLER_LOG_WARNING(...) OSTREL_UTIL_LOG_WARNING(VEXO_INSTALLER_SUBSYSTEM, __VA_ARGS__)
#define VEXO_INSTALLER_LOG_INFO(...) OSTREL_UTIL_LOG_INFO(VEXO_INSTALLER_SUBSYSTEM, __VA_ARGS__)
#define VEXO_INSTALLER_LOG_DEBUG(...) OSTREL_UTIL_LOG_DEBUG(VEXO_INSTALLER_SUBSYSTEM, __VA_ARGS__)
#define VEXO_INSTALLER_LOG_DEVELOPMENT(...) OSTREL_UTIL_LOG_DEVELOPMENT(VEXO_INSTALLER_SUBSYSTEM, __VA_ARGS__)
