// "logging.json" as found in the program-data folder: any text leaves the logger with its
// default routes and never throws out of the set-up.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "logging/log_routes.h"
#include "ostrel/util/Logger.h"
#include "ostrel/util/LoggerMgr.h"

namespace {

class null_logger : public ostrel::util::Logger {
 public:
  null_logger() : Logger(ostrel::util::LoggerMgr::Development) {}
  void Log(const std::string&, ostrel::util::ui32, const std::string&, const std::string&) override {}
};

ostrel::util::Logger::SharedPtr sink() { return ostrel::util::Logger::SharedPtr(new null_logger()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::util::GlobalLoggerMgr::CreateInstance(ostrel::util::LoggerMgr::Error, 0, true, "fuzz", 0, 0);
  ostrel::util::LoggerMgr manager(ostrel::util::LoggerMgr::Development, 0, true, "fuzz", 0, 0);
  vexo::util::logging::attach_sinks(manager, {sink(), sink(), sink()}, true,
                                    std::string(reinterpret_cast<const char*>(data), size));
  manager.Log("router", ostrel::util::LoggerMgr::Warning, "", "entry\n");
  return 0;
}
