#pragma once
// A lock for short critical sections that never block: waiters spin with a doubling number of
// pause instructions, then yield the processor. Any thread may use it; it is not re-entrant.
// Constant-initialised, so a lock in static storage works before any constructor runs.

#include <atomic>

#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

class SpinLock {
 public:
  static constexpr ui32 DEFAULT_MAX_PAUSE_BEFORE_YIELD = 16;

  constexpr explicit SpinLock(ui32 maxPauseBeforeYield_ = DEFAULT_MAX_PAUSE_BEFORE_YIELD) noexcept
      : maxPauseBeforeYield(maxPauseBeforeYield_), state(0) {}
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  // Spins until the lock is taken.
  void Acquire() noexcept {
    if (!TryAcquire()) AcquireSlow();
  }
  // One attempt; true when the lock was free and is now taken.
  bool TryAcquire() noexcept { return state.exchange(1, std::memory_order_acquire) == 0; }
  void Release() noexcept { state.store(0, std::memory_order_release); }

  // 0 free, 1 held. For diagnostics; the value may be stale when it is read.
  ui32 GetState() const noexcept { return state.load(std::memory_order_relaxed); }

 private:
  void AcquireSlow() noexcept;

  const ui32 maxPauseBeforeYield;
  std::atomic<ui32> state;
};

}  // namespace util
}  // namespace ostrel
