#pragma once
// Counts the callbacks an owner has handed to other threads, so that the owner's destructor can
// wait until none is queued or running any more: raise the count (or take a holder) for every
// callback scheduled, lower it when the callback has finished, wait_for_zero before releasing
// what the callbacks use. Any thread may call; every change wakes all waiters. A callback must
// not wait for zero on the counter that counts itself. The destructor does not wait.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "vexo/util/non_copyable.h"

namespace vexo::util {

class reference_holder;

class reference_counter : public non_copyable {
 public:
  reference_counter() = default;
  ~reference_counter() override = default;

  void increment();
  // Throws std::out_of_range "Attempt to decrement past zero." at zero (the count stays 0).
  void decrement();
  bool is_zero();
  void wait_for_zero();
  // Waits at most the given milliseconds; true when the count was zero on return. A limit of 0
  // or less does not wait.
  bool wait_for_zero_for(std::int64_t milliseconds);
  // A token that keeps the count raised while any copy of it lives.
  std::shared_ptr<reference_holder> make_holder();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int32_t count_ = 0;
};

}  // namespace vexo::util
