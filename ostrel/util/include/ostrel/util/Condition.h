#pragma once
// Condition: a condition variable bound to a Mutex. The waiter holds the mutex around Wait, which
// releases it while sleeping (however deep the hold) and holds it again, as deep, on return; any
// thread may Signal, with or without the mutex. The limit of a wait runs on the monotonic clock.

#include <condition_variable>

#include "ostrel/util/Mutex.h"
#include "ostrel/util/TimeSpec.h"

namespace ostrel {
namespace util {

class Condition {
 public:
  explicit Condition(Mutex& mutex_) : mutex(mutex_) {}
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // True when woken (or woken spuriously: callers test their predicate), false when the time ran
  // out. Infinite waits without limit.
  bool Wait(const TimeSpec& timeSpec = TimeSpec::Infinite);
  // Wakes one waiter.
  void Signal() { condition.notify_one(); }
  // Wakes every waiter.
  void SignalAll() { condition.notify_all(); }

 private:
  Mutex& mutex;
  std::condition_variable condition;
};

}  // namespace util
}  // namespace ostrel
