/*
 * Turns accepted log records into coloured console prints. Log hands header and message as one
 * string to the shared Console, which may only queue it, so Flush is what waits for the output.
 */
#include "ostrel/util/ConsoleLogger.h"

#include "ostrel/util/TimeSpec.h"

namespace ostrel {
namespace util {

ConsoleLogger::ConsoleLogger(StdStream stdStream_, ColorScheme::UniquePtr colorScheme_,
                             ui32 level_)
    : Logger(level_), stdStream(stdStream_), colorScheme(std::move(colorScheme_)) {
  Console::Instance().FlushPrintQueue(TimeSpec::Infinite);
}

void ConsoleLogger::Log(const std::string&, ui32 level_, const std::string& header,
                        const std::string& message) {
  if (!Accepts(level_, header, message)) return;
  try {
    // Without a scheme the colour is 0, which leaves the console's attributes as they are.
    const ui16 color = colorScheme ? colorScheme->GetColor(level_) : 0;
    Console::Instance().PrintString(header + message, stdStream, color);
  } catch (...) {
    // The console is the last resort itself: nothing is left to report to.
  }
}

// The caller's time limit is ignored: this waits until the queue is idle, however long that takes.
void ConsoleLogger::Flush(const TimeSpec&) {
  Console::Instance().FlushPrintQueue(TimeSpec::Infinite);
}

}  // namespace util
}  // namespace ostrel
