#pragma once
// The pipeline's log entries go to the process-wide logger under the subsystem "pipeline";
// nothing is formatted unless the logger's level admits the entry. Messages carry their own
// line end.

#include "ostrel/util/LoggerMgr.h"

#define VEXO_PIPELINE_SUBSYSTEM "pipeline"
#define VEXO_PIPELINE_LOG_ERROR(...) OSTREL_UTIL_LOG_ERROR(VEXO_PIPELINE_SUBSYSTEM, __VA_ARGS__)
#define VEXO_PIPELINE_LOG_WARNING(...) OSTREL_UTIL_LOG_WARNING(VEXO_PIPELINE_SUBSYSTEM, __VA_ARGS__)
#define VEXO_PIPELINE_LOG_INFO(...) OSTREL_UTIL_LOG_INFO(VEXO_PIPELINE_SUBSYSTEM, __VA_ARGS__)
#define VEXO_PIPELINE_LOG_DEBUG(...) OSTREL_UTIL_LOG_DEBUG(VEXO_PIPELINE_SUBSYSTEM, __VA_ARGS__)
#define VEXO_PIPELINE_LOG_DEVELOPMENT(...) OSTREL_UTIL_LOG_DEVELOPMENT(VEXO_PIPELINE_SUBSYSTEM, __VA_ARGS__)
