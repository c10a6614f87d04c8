#pragma once
// The monotonic deadline of a wait that callers limit with a TimeSpec, for the standard
// condition variables (whose steady clock is the monotonic clock).

#include <chrono>
#include <optional>

#include "ostrel/util/TimeSpec.h"

namespace ostrel {
namespace util {

// now + the span's milliseconds (sub-millisecond parts dropped, as every wait of the library
// does). No deadline for Infinite, nor for spans the clock cannot reach (centuries): those wait
// without limit rather than wrapping to a short wait.
inline std::optional<std::chrono::steady_clock::time_point> WaitDeadline(const TimeSpec& span) {
  if (span.IsInfinite()) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  const auto headroom = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::time_point::max() - now) /
                        2;
  const std::chrono::milliseconds wait(span.ToMilliseconds());
  if (wait >= headroom) return std::nullopt;
  return now + wait;
}

}  // namespace util
}  // namespace ostrel
