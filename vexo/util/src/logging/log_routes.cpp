#include "log_routes.h"

#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "../log.h"

namespace vexo::util::logging {

namespace {

using ostrel::util::Logger;

const char* const fixed_channels[] = {"router", "provider_applications"};

// The channel names of the document's "console" value; throws the JSON library's error for a
// document that is not an object or a name that is not a string.
std::vector<std::string> console_channels(const std::string& text) {
  // The text ends at its first NUL, as a C string would.
  nlohmann::json document = nlohmann::json::parse(std::string(text.c_str()), nullptr, true, false);
  // Not const: a missing member reads as null, a document that is no object throws.
  const nlohmann::json& console = document["console"];
  std::vector<std::string> names;
  if (console.is_string()) {
    names.push_back(console.get<std::string>());
  } else if (console.is_array() || console.is_object()) {
    for (const nlohmann::json& name : console) names.push_back(name.get<std::string>());
  } else if (!console.is_null()) {
    names.push_back(console.get<std::string>());  // throws the type error
  }
  return names;
}

void attach(ostrel::util::LoggerMgr& manager, const char* channel, const Logger::SharedPtr& console,
            const Logger::SharedPtr& file) {
  manager.AddLogger(channel, console);
  if (file) manager.AddLogger(channel, file);
}

}  // namespace

void attach_sinks(ostrel::util::LoggerMgr& manager, const log_sinks& sinks, bool to_file,
                  const std::optional<std::string>& logging_json) {
  const Logger::SharedPtr file = to_file ? sinks.file : Logger::SharedPtr();
  std::vector<std::string> channels;
  std::string error;
  if (logging_json) {
    try {
      channels = console_channels(*logging_json);
    } catch (const nlohmann::json::exception& exception) {
      error = exception.what();
    }
  }
  for (const std::string& channel : channels) attach(manager, channel.c_str(), sinks.console, file);
  manager.AddDefaultLogger(sinks.console);
  if (file) manager.AddDefaultLogger(file);
  for (const char* channel : fixed_channels) attach(manager, channel, sinks.console_fixed, file);
  // Start-up goes on with the default routes; logged once the sinks are there to take it.
  if (!error.empty()) VEXO_UTIL_LOG_ERROR("Ignoring the logging file: %s\n", error.c_str());
}

}  // namespace vexo::util::logging
