#pragma once
// Decides when the pipeline runs its scheduled update check. Keeps the periodic-check settings
// with the due date of the next check (UTC, "2021-06-24T18:30:05") in the pipeline storage, and
// drives two own-thread timers: a single-shot one that fires one second after the stored due
// date, and one that repeats every interval. A check is due once its due date has come (a due
// date equal to now is due); then the date moves on by the interval and the callback runs, on
// the timer's thread, outside this object's lock. Any thread may call; timers are started and
// stopped outside the lock, so a callback never waits for a caller that waits for it. The
// destructor stops both timers, waiting for a callback in flight.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>

#include "vexo/pipeline/pipeline_storage.h"
#include "vexo/util/generic_timer.h"
#include "vexo/util/rw_lock.h"

namespace vexo::pipeline {

class periodic_update_timer : public util::rw_lockable {
 public:
  using callback = std::function<void()>;          // many times
  using clock = std::function<std::time_t()>;      // now, in seconds since the epoch

  // interval_seconds: the period of the interval timer and the interval the settings are reset
  // to. now: the wall clock (tests give their own).
  explicit periodic_update_timer(std::uint32_t interval_seconds, clock now = nullptr);
  ~periodic_update_timer() override;

  // Takes the stored settings with this object's interval; stores nothing, touches no timer.
  void set_storage(std::shared_ptr<pipeline_storage> storage);
  void set_callback(callback function);
  periodic_check get_configuration();
  // Takes and stores the settings, their interval included; touches no timer.
  void set_configuration(const periodic_check& configuration);
  // Defaults (check and download automatically, this object's interval, no due date), stored.
  void reset_configuration();
  // True when a check is due now. A missing due date is set one interval ahead and stored.
  bool is_check_due();
  // Moves a due (or, forced, any) due date on and (re)arms the timers.
  void reset_timer(bool force);
  // Stops the interval timer.
  void stop();

 private:
  // What a reset asks of the timers, done outside the lock.
  struct timer_action {
    bool start_interval = false;
    bool arm_due_date = false;
    std::int64_t due_date_delay_ms = 0;
  };

  std::time_t _now() const;
  // Under the writer lock.
  void _store();
  std::time_t _next_update_check_due();
  bool _is_check_due();
  bool _reset_timer(bool force, timer_action& action);
  void _on_timer();
  // Without this object's lock. On a timer's thread (in _on_timer or the callback it calls) it
  // gives up when another thread is changing the timers: that thread may be waiting for this
  // very callback, and arms the timers itself.
  void _apply(const timer_action& action, bool from_timer);

  const std::uint32_t interval_;
  const clock clock_;
  periodic_check configuration_;
  std::shared_ptr<pipeline_storage> storage_;
  callback callback_;

  // Guards the two timers; never taken under this object's lock.
  std::mutex timers_mutex_;
  bool due_date_armed_ = false;  // under the lock: a due-date timer was made
  std::unique_ptr<util::generic_timer> due_date_timer_;
  std::unique_ptr<util::generic_timer> interval_timer_;
};

}  // namespace vexo::pipeline
