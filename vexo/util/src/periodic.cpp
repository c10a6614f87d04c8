/*
 * Runs a callback on a timer, repeatedly or once. The timer calls Alarm(), which counts itself in
 * before it runs the callback and hands exceptions to the logging macro. Destruction stops the
 * timer, cancels what is queued and waits for calls in progress, so no call is left using the
 * members.
 */
#include "vexo/util/periodic.h"

#include "log.h"
#include "ostrel/util/Timer.h"
#include "vexo/util/reference_counter.h"
#include "vexo/util/reference_holder.h"

namespace vexo::util {

class periodic::impl : public ostrel::util::Timer::Callback {
 public:
  impl(std::int64_t interval_ms, callback function)
      : interval(interval_ms), callback_function(std::move(function)) {}

  ~impl() override {
    // Stopped first, so that the timer queues no new alarms while the old ones are cancelled.
    timer.Stop();
    // Alarms already queued would still call back: cancel them and wait for a running one.
    timer.WaitForCallbacks(ostrel::util::TimeSpec::Infinite, true);
    in_flight.wait_for_zero();
  }

  void Alarm(ostrel::util::Timer&) override {
    reference_holder holder(in_flight);
    if (!callback_function) return;
    try {
      callback_function();
    }
    OSTREL_UTIL_CATCH_AND_LOG_SUBSYSTEM(VEXO_UTIL_SUBSYSTEM)
  }

  ostrel::util::Timer timer{*this, "", false};
  const std::int64_t interval;
  const callback callback_function;
  reference_counter in_flight;
};

periodic::periodic(std::int64_t interval_ms, callback function, bool start_now)
    : impl_(std::make_unique<impl>(interval_ms, std::move(function))) {
  if (start_now) start(false);
}

periodic::~periodic() = default;

std::unique_ptr<periodic> periodic::create(std::int64_t interval_ms, callback function,
                                           bool start_now) {
  return std::make_unique<periodic>(interval_ms, std::move(function), start_now);
}

void periodic::start(bool single_shot) {
  // The last argument asks for repetition: start(true) fires once, start(false) after each
  // interval.
  impl_->timer.Start(ostrel::util::TimeSpec::FromMilliseconds(impl_->interval), !single_shot);
}

void periodic::stop() { impl_->timer.Stop(); }

}  // namespace vexo::util
