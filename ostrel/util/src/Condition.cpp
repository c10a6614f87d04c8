/*
 * Waits on a condition while holding none of a mutex's nested locks: the depth given up before the
 * wait is taken back after it, whether or not the time ran out.
 */
#include "ostrel/util/Condition.h"

#include "WaitDeadline.h"

namespace ostrel {
namespace util {

bool Condition::Wait(const TimeSpec& timeSpec) {
  const auto deadline = WaitDeadline(timeSpec);
  const ui32 depth = mutex.GiveUp();
  std::unique_lock<std::mutex> lock(mutex.mutex, std::adopt_lock);
  bool woken = true;
  if (deadline) {
    woken = condition.wait_until(lock, *deadline) == std::cv_status::no_timeout;
  } else {
    condition.wait(lock);
  }
  // The lock object must let go without unlocking, because TakeOver goes on with the mutex still
  // held.
  lock.release();
  mutex.TakeOver(depth);
  // True can also follow a spurious wakeup, so the caller has to test its own state again.
  return woken;
}

}  // namespace util
}  // namespace ostrel
