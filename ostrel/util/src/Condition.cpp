#include "ostrel/util/Condition.h"

#include "WaitDeadline.h"

namespace ostrel {
namespace util {

bool Condition::Wait(const TimeSpec& timeSpec) {
  const auto deadline = WaitDeadline(timeSpec);
  if (!deadline) {
    condition.wait(mutex);
    return true;
  }
  return condition.wait_until(mutex, *deadline) == std::cv_status::no_timeout;
}

void Condition::Signal() { condition.notify_one(); }

void Condition::SignalAll() { condition.notify_all(); }

}  // namespace util
}  // namespace ostrel
