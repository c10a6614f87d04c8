#include "ostrel/util/SpinRWLock.h"

#include "SpinBackoff.h"

namespace ostrel {
namespace util {

bool SpinRWLock::TryAcquire(bool read) noexcept {
  if (!read) return TryAcquireWrite(state.load(std::memory_order_relaxed));
  // Readers hold off while a writer holds the lock or waits for it.
  if ((state.load(std::memory_order_relaxed) & (WRITER | WRITER_WAITING)) != 0) return false;
  if ((state.fetch_add(READER, std::memory_order_acquire) & WRITER) == 0) return true;
  // A writer won the race.
  state.fetch_sub(READER, std::memory_order_relaxed);
  return false;
}

bool SpinRWLock::TryAcquireWrite(ui32 expected) noexcept {
  // Free, perhaps with only the waiting bit set: storing WRITER also clears that bit.
  return (expected == 0 || expected == WRITER_WAITING) &&
         state.compare_exchange_strong(expected, WRITER, std::memory_order_acquire,
                                       std::memory_order_relaxed);
}

void SpinRWLock::Acquire(bool read) noexcept {
  ui32 rounds = 1;
  if (read) {
    while (!TryAcquire(true)) SpinBackOff(rounds, maxPauseBeforeYield);
    return;
  }
  for (;;) {
    const ui32 current = state.load(std::memory_order_relaxed);
    if (current == 0 || current == WRITER_WAITING) {
      if (TryAcquireWrite(current)) return;
      rounds = 1;
    } else if ((current & WRITER_WAITING) == 0) {
      // Announce this writer so that arriving readers stop taking the lock.
      state.fetch_or(WRITER_WAITING, std::memory_order_relaxed);
    }
    SpinBackOff(rounds, maxPauseBeforeYield);
  }
}

void SpinRWLock::Release(bool read) noexcept {
  if (read) {
    state.fetch_sub(READER, std::memory_order_release);
  } else {
    state.fetch_and(~(WRITER | WRITER_WAITING), std::memory_order_release);
  }
}

}  // namespace util
}  // namespace ostrel
