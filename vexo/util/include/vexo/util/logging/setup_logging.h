#pragma once
// Process logging at start-up: the process-wide logger manager (level and sinks from the feature
// flags and "logging.json") and the in-house file logger on or off. Called once by the program
// entry after the feature flags are loaded and before other threads start.

#include <string>

namespace vexo::util::logging {

// short_name and application_name name the log folder and file ("kelda", "updater"). The log
// folder is private to the service. A malformed "logging.json" is logged and left out; a log
// folder that cannot be made throws boost::filesystem::filesystem_error.
void setup_logging(const std::string& short_name, const std::string& application_name);

}  // namespace vexo::util::logging
