/*
 * A reader-writer lock that reports waits, acquisitions and releases to the current
 * deadlock_tracker, if there is one. A wait is reported before blocking, so the tracker hears of
 * it even if the lock is never obtained.
 */
#include "vexo/util/rw_lock.h"

#include "vexo/util/deadlock_tracker.h"

namespace vexo::util {

void rw_lock::lock(bool shared) {
  if (deadlock_tracker* tracker = deadlock_tracker::current()) tracker->on_wait(this, shared);
  lock_.Acquire(shared);
  if (deadlock_tracker* tracker = deadlock_tracker::current()) tracker->on_acquired(this, shared);
}

void rw_lock::unlock(bool shared) {
  lock_.Release(shared);
  if (deadlock_tracker* tracker = deadlock_tracker::current()) tracker->on_released(this, shared);
}

bool rw_lock::try_lock(bool shared) {
  // A failed attempt is not reported at all.
  if (!lock_.TryAcquire(shared)) return false;
  if (deadlock_tracker* tracker = deadlock_tracker::current()) tracker->on_acquired(this, shared);
  return true;
}

}  // namespace vexo::util
