/*
 * Keeps the date of the next update check inside a stored configuration and runs a callback when
 * that date has passed. A first one-shot delay leads up to the due date; after it, a repeating
 * interval timer takes over, and both end in _on_timer. The object's own reader/writer lock guards
 * the configuration, while timers_mutex_ guards the two timer objects. Methods with a leading
 * underscore that touch the configuration expect the writer lock to be held. They note the timer
 * work in a timer_action, which _apply carries out once that lock is released.
 */
#include "vexo/pipeline/periodic_update_timer.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <utility>

#include "log.h"
#include "vexo/util/protobuf.h"
#include "vexo/util/rw_lock_guard.h"

namespace vexo::pipeline {

namespace pt = boost::posix_time;

namespace {

const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));

// The timer object whose callback the calling thread is running, if any.
thread_local const periodic_update_timer* running_callback_of = nullptr;

// Writes UTC without a zone suffix, the form parse_due_date reads back: 86400 becomes
// "1970-01-02T00:00:00".
std::string due_date_text(std::time_t time) { return pt::to_iso_extended_string(pt::from_time_t(time)); }

// Throws what the parser throws for text that is not a due date.
std::time_t parse_due_date(const std::string& text) {
  const pt::ptime parsed = boost::date_time::parse_delimited_time<pt::ptime>(text, 'T');
  // Special values such as not-a-date-time have no second count, so they take the same exception
  // path as malformed text.
  if (parsed.is_special()) throw std::invalid_argument("not a time");
  return static_cast<std::time_t>((parsed - epoch).total_seconds());
}

}  // namespace

periodic_update_timer::periodic_update_timer(std::uint32_t interval_seconds, clock now)
    : interval_(interval_seconds), clock_(std::move(now)) {
  // No storage is set yet, so this fills the defaults in memory and _store does nothing.
  reset_configuration();
}

periodic_update_timer::~periodic_update_timer() {
  std::lock_guard<std::mutex> timers(timers_mutex_);
  due_date_timer_.reset();
  interval_timer_.reset();
}

std::time_t periodic_update_timer::_now() const { return clock_ ? clock_() : std::time(nullptr); }

void periodic_update_timer::_store() {
  if (storage_) storage_->set_periodic_check_configuration(configuration_);
}

void periodic_update_timer::set_storage(std::shared_ptr<pipeline_storage> storage) {
  util::writer_lock_guard guard(*this);
  storage_ = std::move(storage);
  // The stored configuration replaces the one in memory, but the interval given to the constructor
  // wins over the stored interval. The storage pointer must not be null here, although _store
  // tolerates the time before it is set.
  configuration_ = storage_->get_periodic_check_configuration();
  configuration_.set_interval_in_seconds(interval_);
  VEXO_PIPELINE_LOG_DEBUG("Loaded periodic pipeline client:\n%s\n",
                          util::protobuf::to_string(configuration_, true, true).c_str());
}

void periodic_update_timer::set_callback(callback function) {
  util::writer_lock_guard guard(*this);
  callback_ = std::move(function);
}

periodic_check periodic_update_timer::get_configuration() {
  util::reader_lock_guard guard(*this);
  return configuration_;
}

void periodic_update_timer::set_configuration(const periodic_check& configuration) {
  util::writer_lock_guard guard(*this);
  configuration_ = configuration;
  _store();
}

void periodic_update_timer::reset_configuration() {
  util::writer_lock_guard guard(*this);
  configuration_.Clear();
  configuration_.set_check_periodically(true);
  configuration_.set_download_automatically(true);
  configuration_.set_interval_in_seconds(interval_);
  _store();
}

// Needs the writer lock, because an empty or unreadable date is replaced by one a full interval
// ahead. With a clock at 1000 and an interval of 3600 the first call yields 4600, so a fresh
// configuration does not trigger a check at once.
std::time_t periodic_update_timer::_next_update_check_due() {
  const std::time_t candidate = _now() + static_cast<std::time_t>(configuration_.interval_in_seconds());
  if (configuration_.next_check_due_date().empty()) {
    configuration_.set_next_check_due_date(due_date_text(candidate));
    _store();
  }
  try {
    return parse_due_date(configuration_.next_check_due_date());
  } catch (const std::exception& failure) {
    VEXO_PIPELINE_LOG_ERROR("Failed to parse last check value '%s' to a posix time: %s\n",
                            configuration_.next_check_due_date().c_str(), failure.what());
    configuration_.set_next_check_due_date(due_date_text(candidate));
    return candidate;
  }
}

bool periodic_update_timer::_is_check_due() {
  const std::time_t due = _next_update_check_due();
  // A check due this very second runs now, not an interval later.
  return due <= _now();
}

bool periodic_update_timer::is_check_due() {
  util::writer_lock_guard guard(*this);
  return _is_check_due();
}

bool periodic_update_timer::_reset_timer(bool force, timer_action& action) {
  // Evaluated before the date moves on. The result therefore tells whether a check was due, and a
  // forced reset ahead of time still returns false.
  const bool due = _is_check_due();
  if (force || due) {
    configuration_.set_next_check_due_date(
        due_date_text(_now() + static_cast<std::time_t>(configuration_.interval_in_seconds())));
    _store();
  }
  if (!configuration_.check_periodically()) return due;
  VEXO_PIPELINE_LOG_INFO("Scheduling update check to run in %ld seconds from now...\n", static_cast<long>(interval_));
  // due_date_armed_ stays set once the one-shot timer has been armed, so the call made from its
  // callback lands here and switches to the interval timer. A check that is already due needs no
  // one-shot at all.
  if (due_date_armed_ || due) {
    action.start_interval = true;
  } else {
    const std::time_t remaining = parse_due_date(configuration_.next_check_due_date()) - _now();
    action.arm_due_date = true;
    // The extra second makes the timer fire past the due second, even if it runs slightly early:
    // at 100 with a due date of 110 the delay is 11000 ms.
    action.due_date_delay_ms = (static_cast<std::int64_t>(remaining) + 1) * 1000;
    due_date_armed_ = true;
  }
  return due;
}

void periodic_update_timer::reset_timer(bool force) {
  timer_action action;
  {
    util::writer_lock_guard guard(*this);
    _reset_timer(force, action);
  }
  // Runs after the writer lock is released, since a timer callback takes that lock itself and
  // waiting for a timer while holding it could deadlock.
  _apply(action, running_callback_of == this);
}

void periodic_update_timer::stop() {
  std::unique_lock<std::mutex> timers(timers_mutex_, std::defer_lock);
  // Called from its own callback, this gives up when the timers are busy instead of waiting for a
  // thread that may be waiting for the callback.
  if (running_callback_of == this) {
    if (!timers.try_lock()) return;
  } else {
    timers.lock();
  }
  if (interval_timer_) interval_timer_->stop();
}

void periodic_update_timer::_apply(const timer_action& action, bool from_timer) {
  if (!action.start_interval && !action.arm_due_date) return;
  std::unique_lock<std::mutex> timers(timers_mutex_, std::defer_lock);
  if (from_timer) {
    // Whoever holds the timers now may be waiting for this very callback to end.
    if (!timers.try_lock()) return;
  } else {
    timers.lock();
  }
  if (action.start_interval) {
    if (interval_timer_) {
      interval_timer_->start();
    } else {
      interval_timer_ = std::make_unique<util::generic_timer>(static_cast<std::int64_t>(interval_) * 1000,
                                                              [this] { _on_timer(); }, true, false);
    }
  }
  if (action.arm_due_date) {
    due_date_timer_ = std::make_unique<util::generic_timer>(action.due_date_delay_ms, [this] { _on_timer(); }, true,
                                                            true);
  }
}

void periodic_update_timer::_on_timer() {
  struct marker {
    explicit marker(const periodic_update_timer* timer) { running_callback_of = timer; }
    ~marker() { running_callback_of = nullptr; }
  } running(this);
  bool due = false;
  timer_action action;
  callback function;
  {
    util::writer_lock_guard guard(*this);
    if (configuration_.check_periodically()) due = _reset_timer(false, action);
    // Copied under the lock but called after it is released, so the callback may call back into
    // this object or be replaced meanwhile. The marker is still set during the call, which lets
    // reset_timer and stop recognise the timer thread.
    function = callback_;
  }
  _apply(action, true);
  if (due && function) function();
}

}  // namespace vexo::pipeline
