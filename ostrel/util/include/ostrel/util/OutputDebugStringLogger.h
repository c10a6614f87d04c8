#pragma once
// OutputDebugStringLogger: a sink that passes each entry, header and message as one string, to
// the debugger output (on this system the process's standard error stream). Called by one
// thread at a time (Logger's rule).

#include <string>

#include "ostrel/util/Logger.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

class OutputDebugStringLogger : public Logger {
 public:
  explicit OutputDebugStringLogger(ui32 level);

  // Ill-formed UTF-8 is replaced by U+FFFD, never rejected.
  void Log(const std::string& subsystem, ui32 level, const std::string& header,
           const std::string& message) override;
};

}  // namespace util
}  // namespace ostrel
