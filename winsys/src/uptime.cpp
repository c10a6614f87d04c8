/*
 * Tells the milliseconds since boot, time spent suspended included, and derives the moment of boot
 * by subtracting them from the wall clock.
 */
#include "winsys/uptime.h"

#include <time.h>

namespace winsys {

std::uint64_t get_tick_count64() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

std::uint32_t boot_time_seconds() {
  const auto now = static_cast<std::uint64_t>(::time(nullptr));
  return static_cast<std::uint32_t>(now - get_tick_count64() / 1000u);
}

}  // namespace winsys
