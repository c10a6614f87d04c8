#pragma once
// ConsoleLogger: a sink that prints header and message through the process-wide Console's
// print queue, optionally coloured by level. The console's worker writes the text, so lines
// keep their order across managers. Called by one thread at a time (Logger's rule).

#include <memory>
#include <string>

#include "ostrel/util/Console.h"
#include "ostrel/util/Logger.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

class ConsoleLogger : public Logger {
 public:
  // Chooses the console colour of a level; 0 keeps the console's current colours.
  struct ColorScheme {
    using UniquePtr = std::unique_ptr<ColorScheme>;
    virtual ~ColorScheme() = default;
    virtual ui16 GetColor(ui32 level) = 0;
  };

  // Makes the console (threaded, with its control handler) if it does not exist yet and waits
  // until its print queue is idle. A null colour scheme prints without colour.
  ConsoleLogger(StdStream stdStream, ColorScheme::UniquePtr colorScheme, ui32 level);

  void Log(const std::string& subsystem, ui32 level, const std::string& header,
           const std::string& message) override;
  // Waits until every queued print is written, whatever timeSpec says.
  void Flush(const TimeSpec& timeSpec) override;

 private:
  const StdStream stdStream;
  const ColorScheme::UniquePtr colorScheme;
};

}  // namespace util
}  // namespace ostrel
