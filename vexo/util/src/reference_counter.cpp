/*
 * A counter guarded by one mutex, with a condition variable on which threads sleep until it
 * reaches zero. Each change is made and announced under that mutex, so a waiter cannot miss one
 * between testing the count and going to sleep.
 */
#include "vexo/util/reference_counter.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "vexo/util/reference_holder.h"

namespace vexo::util {

void reference_counter::increment() {
  std::lock_guard<std::mutex> guard(mutex_);
  ++count_;
  changed_.notify_all();
}

void reference_counter::decrement() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Thrown before the subtraction, so a surplus decrement leaves the count at 0 and wakes nobody.
  if (count_ == 0) throw std::out_of_range("Attempt to decrement past zero.");
  --count_;
  changed_.notify_all();
}

bool reference_counter::is_zero() {
  std::lock_guard<std::mutex> guard(mutex_);
  return count_ == 0;
}

void reference_counter::wait_for_zero() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return count_ == 0; });
}

bool reference_counter::wait_for_zero_for(std::int64_t milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (count_ == 0) return true;
  if (milliseconds <= 0) return false;
  // A deadline past the clock's range would overflow into the past: a century is for ever.
  constexpr std::int64_t century = 100LL * 366 * 24 * 3600 * 1000;
  // The result is the predicate's value at the end, so a count that reaches zero just as the time
  // runs out still gives true.
  return changed_.wait_for(lock, std::chrono::milliseconds(std::min(milliseconds, century)),
                           [this] { return count_ == 0; });
}

std::shared_ptr<reference_holder> reference_counter::make_holder() {
  return std::make_shared<reference_holder>(*this);
}

}  // namespace vexo::util
