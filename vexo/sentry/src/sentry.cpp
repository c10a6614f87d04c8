#include "vexo/sentry/sentry.h"

namespace vexo::crash_reporting {

std::atomic<sentry*> sentry::front_{nullptr};

void sentry::report_error(int, const char*, const char*, const char*, ...) {
  if (front_.load(std::memory_order_acquire) == nullptr) return;
}

}  // namespace vexo::crash_reporting
