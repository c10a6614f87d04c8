#pragma once
// The back-off shared by the spin locks: a doubling number of pause instructions per round,
// then a yield of the processor on every round once the count passed the limit.

#include <sched.h>

#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

inline void CpuPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// One round of waiting. rounds starts at 1 for each new wait.
inline void SpinBackOff(ui32& rounds, ui32 maxPauseBeforeYield) noexcept {
  if (rounds > maxPauseBeforeYield) {
    // Lets a holder that was preempted run again.
    sched_yield();
    return;
  }
  for (ui32 i = 0; i < rounds; ++i) CpuPause();
  rounds *= 2;
}

}  // namespace util
}  // namespace ostrel
