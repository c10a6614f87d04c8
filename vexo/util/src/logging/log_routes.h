#pragma once
// Which sinks each channel of the logger manager gets: the channels named in "logging.json"
// ("console": a name, or an array or object of names) get the verbose console sink, every other
// channel the default one, and "router" and "provider_applications" only warnings and errors on
// the console; the file sink, when attached, takes every level of every channel. Called on the
// entry thread during start-up.

#include <optional>
#include <string>

#include "ostrel/util/Logger.h"
#include "ostrel/util/LoggerMgr.h"

namespace vexo::util::logging {

struct log_sinks {
  ostrel::util::Logger::SharedPtr console_fixed;  // Warning
  ostrel::util::Logger::SharedPtr console;        // Development
  ostrel::util::Logger::SharedPtr file;           // Development; attached only when to_file
};

// logging_json: the file's text, nothing when there is no file. A text that is not a valid document
// (or a "console" value with a non-string name) is logged at Error and no channel gets sinks
// of its own; the rest is attached all the same.
void attach_sinks(ostrel::util::LoggerMgr& manager, const log_sinks& sinks, bool to_file,
                  const std::optional<std::string>& logging_json);

}  // namespace vexo::util::logging
