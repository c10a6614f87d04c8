#include "ostrel/util/OutputDebugStringLogger.h"

#include "ostrel/util/WindowsUtils.h"
#include "winsys/debug_output.h"

namespace ostrel {
namespace util {

OutputDebugStringLogger::OutputDebugStringLogger(ui32 level_) : Logger(level_) {}

void OutputDebugStringLogger::Log(const std::string&, ui32 level_, const std::string& header,
                                  const std::string& message) {
  if (!Accepts(level_, header, message)) return;
  try {
    const std::string text = header + message;
    const std::u16string wide = MultiByteToUTF16(CP_UTF8, text.data(), text.size(), 0);
    winsys::output_debug_string(wide.c_str());
  } catch (...) {
    // Out of memory: the debugger output has no fallback of its own.
  }
}

}  // namespace util
}  // namespace ostrel
