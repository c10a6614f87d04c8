#pragma once
// Scoped holds of an rw_lock: the constructor takes the lock (waiting as rw_lock::lock does), the
// destructor releases it unless unlock released it earlier. A guard belongs to the thread that
// made it.

#include "vexo/util/non_copyable.h"
#include "vexo/util/rw_lock.h"

namespace vexo::util {

class rw_lock_guard : public non_copyable {
 public:
  rw_lock_guard(rw_lock& lock, bool shared) : lock_(&lock), shared_(shared) { lock_->lock(shared_); }
  ~rw_lock_guard() override {
    if (!released_) lock_->unlock(shared_);
  }

  // Releases the lock before the end of the scope; later calls do nothing.
  void unlock() {
    if (!released_) {
      released_ = true;
      lock_->unlock(shared_);
    }
  }

 private:
  rw_lock* const lock_;
  const bool shared_;
  bool released_ = false;
};

// Holds the lock as a reader.
class reader_lock_guard : public rw_lock_guard {
 public:
  explicit reader_lock_guard(rw_lock& lock) : rw_lock_guard(lock, true) {}
};

// Holds the lock as the writer.
class writer_lock_guard : public rw_lock_guard {
 public:
  explicit writer_lock_guard(rw_lock& lock) : rw_lock_guard(lock, false) {}
};

}  // namespace vexo::util
