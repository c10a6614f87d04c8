#include "ostrel/util/Mutex.h"

#include "SpinBackoff.h"

namespace ostrel {
namespace util {

void Mutex::AcquireContended() noexcept {
  // About a hundred pauses in all, the time a short critical section takes.
  constexpr ui32 MAX_ROUNDS = 64;
  for (ui32 rounds = 1; rounds <= MAX_ROUNDS; rounds *= 2) {
    for (ui32 i = 0; i < rounds; ++i) CpuPause();
    if (mutex.try_lock()) return;
  }
  mutex.lock();
}

}  // namespace util
}  // namespace ostrel
