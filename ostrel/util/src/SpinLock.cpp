#include "ostrel/util/SpinLock.h"

#include "SpinBackoff.h"

namespace ostrel {
namespace util {

void SpinLock::AcquireSlow() noexcept {
  do {
    // Wait with plain reads; a new contender may still win, then the rounds start again.
    ui32 rounds = 1;
    while (state.load(std::memory_order_relaxed) != 0) SpinBackOff(rounds, maxPauseBeforeYield);
  } while (!TryAcquire());
}

}  // namespace util
}  // namespace ostrel
