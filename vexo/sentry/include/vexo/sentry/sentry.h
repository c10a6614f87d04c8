#pragma once
// The process-wide crash-reporting front. Any module reports caught errors through the static
// report_error from any thread; while no front exists it does nothing and does not even format
// the text.

#include <atomic>

namespace vexo::crash_reporting {

class sentry {
 public:
  // level: -1 debug, 0 info, 1 warning, 2 error, 3 fatal. Failures stay inside the front.
  static void report_error(int level, const char* module, const char* exception_type,
                           const char* format, ...) __attribute__((format(printf, 4, 5)));

 private:
  // The front registers itself here on construction and clears the slot on destruction.
  static std::atomic<sentry*> front_;
};

}  // namespace vexo::crash_reporting
