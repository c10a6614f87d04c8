#pragma once
// Receives the router's reports: handlers that threw and requests the watchdog found pending too
// long. Supplied through the router's options (the router keeps only a weak reference); called on
// router workers and on the timer pool, so implementations are safe from any thread.

#include <string>

namespace vexo::router {

struct exception_report {
  std::string category;  // "router message handler"
  std::string type;      // the exception's type name, or "unknown"
  std::string message;
};

struct watchdog_report {
  std::string category;  // "router_watchdog"
  std::string message;
};

class reporter {
 public:
  virtual ~reporter() = default;
  virtual void report_exception(const exception_report& report) = 0;
  virtual void report_watchdog(const watchdog_report& report) = 0;
};

}  // namespace vexo::router
