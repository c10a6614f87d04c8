#pragma once
// A reader/writer spin lock for short critical sections: many readers or one writer. A waiting
// writer holds off arriving readers. Any thread may use it; it is not re-entrant. Waiters spin
// as SpinLock's do. Use it through LockGuard<SpinRWLock> (lock, read).

#include <atomic>

#include "ostrel/util/LockGuard.h"
#include "ostrel/util/SpinLock.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

class SpinRWLock {
 public:
  // Bits of the state: a writer holds, a writer waits; readers count from bit 2 up.
  static constexpr ui32 WRITER = 1;
  static constexpr ui32 WRITER_WAITING = 2;
  static constexpr ui32 READER = 4;

  constexpr explicit SpinRWLock(
      ui32 maxPauseBeforeYield_ = SpinLock::DEFAULT_MAX_PAUSE_BEFORE_YIELD) noexcept
      : maxPauseBeforeYield(maxPauseBeforeYield_), state(0) {}
  SpinRWLock(const SpinRWLock&) = delete;
  SpinRWLock& operator=(const SpinRWLock&) = delete;

  // Spins until the lock is taken: shared when read is true, exclusive otherwise.
  void Acquire(bool read) noexcept;
  // One attempt, no waiting.
  bool TryAcquire(bool read) noexcept;
  void Release(bool read) noexcept;

  // For diagnostics; the value may be stale when it is read.
  ui32 GetState() const noexcept { return state.load(std::memory_order_relaxed); }

 private:
  // One attempt for a writer that has read expected from state.
  bool TryAcquireWrite(ui32 expected) noexcept;

  const ui32 maxPauseBeforeYield;
  std::atomic<ui32> state;
};

// Holds a SpinRWLock in one mode for a scope.
template <>
class LockGuard<SpinRWLock> {
 public:
  LockGuard(SpinRWLock& lock_, bool read_) noexcept : lock(lock_), read(read_) {
    lock.Acquire(read);
  }
  ~LockGuard() {
    if (!released) lock.Release(read);
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

  // Releases before the end of the scope.
  void Release() noexcept {
    if (!released) {
      lock.Release(read);
      released = true;
    }
  }

 private:
  SpinRWLock& lock;
  const bool read;
  bool released = false;
};

}  // namespace util
}  // namespace ostrel
