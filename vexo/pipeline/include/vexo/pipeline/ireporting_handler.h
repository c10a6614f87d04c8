#pragma once
// Where the pipeline and the installer send their error reports: an info or an error event with
// a transaction name and a printf message. The pipeline holds a handler weakly and skips a
// report once its owner has let it go. Implementations may be called from any thread at once.

#include <cstdarg>

namespace vexo::pipeline {

class ireporting_handler {
 public:
  virtual ~ireporting_handler() = default;

  void info_event(const char* transaction, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    va_list args;
    va_start(args, format);
    info_event_va(transaction, format, args);
    va_end(args);
  }
  void error_event(const char* transaction, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    va_list args;
    va_start(args, format);
    error_event_va(transaction, format, args);
    va_end(args);
  }

  virtual void info_event_va(const char* transaction, const char* format, va_list args)
      __attribute__((format(printf, 3, 0))) = 0;
  virtual void error_event_va(const char* transaction, const char* format, va_list args)
      __attribute__((format(printf, 3, 0))) = 0;
};

}  // namespace vexo::pipeline
