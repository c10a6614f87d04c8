/*
 * Reads the monotonic clock in nanoseconds, so setting the wall clock does not disturb measured
 * intervals.
 */
#include "ostrel/util/HRTimer.h"

#include <time.h>

namespace ostrel {
namespace util {

ui64 HRTimer::Click() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<ui64>(now.tv_sec) * 1000000000u + static_cast<ui64>(now.tv_nsec);
}

ui64 HRTimer::GetFrequency() { return 1000000000u; }

}  // namespace util
}  // namespace ostrel
