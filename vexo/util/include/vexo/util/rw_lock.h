#pragma once
// The one lock of the service's shared state: a reader/writer spin lock (many readers or one
// writer; a waiting writer holds off new readers), taken through reader_lock_guard and
// writer_lock_guard. Any thread may use it; it is not re-entrant in either mode, so a thread
// that takes a lock it already holds can wait for ever. Every operation tells the process-wide
// deadlock_tracker, when one exists, what the calling thread waits for, holds and releases.

#include "ostrel/util/SpinRWLock.h"
#include "vexo/util/non_copyable.h"

namespace vexo::util {

class rw_lock : public non_copyable {
 public:
  rw_lock() = default;
  ~rw_lock() override = default;

  // Waits until the lock is taken: shared (a reader) when shared is true, else exclusive.
  void lock(bool shared);
  void unlock(bool shared);
  // One attempt, never waits; true when the lock was taken.
  bool try_lock(bool shared);

 private:
  ostrel::util::SpinRWLock lock_{16};
};

// The base of classes that are locks themselves, so a guard can be built on the object.
class rw_lockable : public rw_lock {
 public:
  ~rw_lockable() override = default;
};

}  // namespace vexo::util
