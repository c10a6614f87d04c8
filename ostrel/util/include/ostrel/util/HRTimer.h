#pragma once
// HRTimer: the high-resolution tick counter that times run-loop jobs. Ticks come from the
// monotonic clock, so they never jump with wall-clock changes; they are compared and subtracted,
// never turned into a TimeSpec. Any thread may call; no state.

#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

class HRTimer {
 public:
  // The current tick count.
  static ui64 Click();
  // Ticks per second.
  static ui64 GetFrequency();
};

}  // namespace util
}  // namespace ostrel
