/*
 * Brings up the process-wide logger from the feature flags, which must be loaded before, as an
 * unset flag reads as off. With logging off, the manager admits errors only and no sink is
 * attached here. With it on, a file name and an owner-only folder are worked out, three sinks are
 * built, and attach_sinks() spreads them over the channels as the logging file asks. A folder that
 * cannot be made throws out of the set-up.
 */
#include "vexo/util/logging/setup_logging.h"

#include <unistd.h>

#include <ctime>
#include <optional>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "../log.h"
#include "dravo/xlog.h"
#include "log_routes.h"
#include "ostrel/util/ConsoleLogger.h"
#include "ostrel/util/FileLogger.h"
#include "vexo/util/feature_flags/feature_keys.h"
#include "vexo/util/feature_flags/features.h"
#include "vexo/util/platform/files.h"
#include "vexo/util/platform/folders.h"
#include "vexo/util/string_format.h"
#include "winsys/temp_path.h"

namespace vexo::util::logging {

namespace {

namespace fs = boost::filesystem;
using ostrel::util::LoggerMgr;

constexpr ostrel::util::ui32 decorations = LoggerMgr::Subsystem | LoggerMgr::Level | LoggerMgr::Date |
                                           LoggerMgr::Time | LoggerMgr::ProcessId | LoggerMgr::ProcessStartTime |
                                           LoggerMgr::ProcessUpTime | LoggerMgr::ThreadId;

// "<UTC start, ISO 8601 basic>-<application>-<pid>.log"
std::string log_file_name(const std::string& application_name) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (::gmtime_r(&now, &utc) == nullptr) throw std::runtime_error("could not convert calendar time to UTC time");
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
  return string_format("%s-%s-%ld.log", stamp, application_name.c_str(), static_cast<long>(::getpid()));
}

// The service's own log folder, owner-only; throws when it cannot be had.
fs::path log_folder(const std::string& short_name, const std::string& application_name) {
  // The names "a" and "b" give the folder "com.vexo.a.b.logs".
  const fs::path folder = fs::path(winsys::get_service_temp_path()) /
                          string_format("com.vexo.%s.%s.logs", short_name.c_str(), application_name.c_str());
  // An empty parent means that no temp path was given; the folder would then land in the current
  // directory, so it is refused.
  if (folder.parent_path().empty() || !winsys::make_private_folder(folder.string())) {
    throw fs::filesystem_error("cannot make the private log folder", folder,
                               boost::system::error_code(errno, boost::system::generic_category()));
  }
  return folder;
}

// No file gives nothing, while a file that cannot be read gives an empty text, which
// attach_sinks() fails to parse and logs as an error.
std::optional<std::string> read_logging_file() {
  const fs::path path = platform::logging_config_file();
  if (path.empty() || !fs::exists(path)) return std::nullopt;
  return platform::bin_read(path);
}

}  // namespace

void setup_logging(const std::string& short_name, const std::string& application_name) {
  feature_flags::features& flags = *feature_flags::features::instance();
  const bool enabled = flags.is_enabled(feature_flags::logging_enabled, false);
  // Made before the early return, so the manager exists even when logging is off.
  LoggerMgr& manager = ostrel::util::GlobalLoggerMgr::CreateInstance(
      enabled ? LoggerMgr::Development : LoggerMgr::Error, decorations, true, application_name, 0, 0);
  // Both flags are needed; the second alone turns nothing on.
  dravo::xLogEnable(enabled && flags.is_enabled(feature_flags::dravo_logging_enabled, false));
  if (!enabled) return;

  const std::string file_name = log_file_name(application_name);
  // Runs whether or not the file sink is attached, so the folder is made, and a failure throws,
  // even with console output alone.
  const fs::path file_path = log_folder(short_name, application_name) / file_name;
  const auto console = [](ostrel::util::ui32 level) {
    return ostrel::util::Logger::SharedPtr(new ostrel::util::ConsoleLogger(ostrel::util::StdErr, nullptr, level));
  };
  // No debugger sinks beside the console ones: the debugger output of this system is the same
  // standard error stream, so they would print every line a second time.
  const log_sinks sinks{
      console(LoggerMgr::Warning),
      console(LoggerMgr::Development),
      ostrel::util::Logger::SharedPtr(
          new ostrel::util::FileLogger(file_path.string(), false, 2, 2097152, LoggerMgr::Development)),
  };
  const bool to_file = flags.is_enabled(feature_flags::logging_to_file_enabled, false);
  attach_sinks(manager, sinks, to_file, read_logging_file());
  // Without the file sink no file is ever opened, and a line naming one would send a reader
  // looking for nothing.
  if (to_file) VEXO_UTIL_LOG_INFO("Logging to: %s\n", file_path.string().c_str());
}

}  // namespace vexo::util::logging
