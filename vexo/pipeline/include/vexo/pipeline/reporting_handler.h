#pragma once
// The reporting handler that forwards the pipeline's and the installer's events to a
// crash-reporting front: reporting_handler<crash_reporting::sentry, crash_reporting::level_t>.
// Front must offer a static simple_event_va(level, transaction, format, va_list) that drops the
// event when no front is running. No state of its own; any thread may call at once.

#include "vexo/pipeline/ireporting_handler.h"

namespace vexo::pipeline {

template <typename Front, typename Level>
class reporting_handler : public ireporting_handler {
 public:
  // The front's numbering of its levels.
  static constexpr Level info_level = 0;
  static constexpr Level error_level = 2;

  void info_event_va(const char* transaction, const char* format, va_list args) override
      __attribute__((format(printf, 3, 0))) {
    Front::simple_event_va(info_level, transaction, format, args);
  }
  void error_event_va(const char* transaction, const char* format, va_list args) override
      __attribute__((format(printf, 3, 0))) {
    Front::simple_event_va(error_level, transaction, format, args);
  }
};

}  // namespace vexo::pipeline
