#pragma once
// Thread-pool timers: a callback called after a due time, once or periodically. One process-wide
// thread (started with the first timer, never ended) keeps the armed timers in due-time order on
// the steady clock and runs their callbacks one at a time, so callbacks must be short (they hand
// the work elsewhere), and two callbacks of one timer never overlap.
//
// Threading: any thread may set, disarm and query a timer. wait_for_callbacks and destruction
// wait for a callback in progress, so they must not be called from inside that timer's callback.
// Failures return null or false and set errno, so winsys::last_error () gives the code.

#include <cstdint>
#include <memory>
#include <optional>

namespace winsys {

class thread_pool_timer {
 public:
  using callback = void (*)(void* context);

  // What the last set was asked, for tests to check.
  struct setting {
    std::int64_t due_time = 0;
    std::uint64_t period_ms = 0;
    std::uint32_t window_ms = 0;
  };

  // A disarmed timer that calls function (context) each time it fires. Null when function is
  // null (87) or the timer thread cannot be started (the thread error's code).
  static std::unique_ptr<thread_pool_timer> create(callback function, void* context);
  // Disarms, then waits for a callback in progress.
  ~thread_pool_timer();
  thread_pool_timer(const thread_pool_timer&) = delete;
  thread_pool_timer& operator=(const thread_pool_timer&) = delete;

  // Arms the timer, replacing its previous setting. due_time is relative, in 100-nanosecond
  // units and not positive: -10000 fires after one millisecond, 0 at once. The timer then fires
  // every period_ms milliseconds, or, with period_ms 0, once, after which it is no longer set.
  // window_ms, the system's tolerance for grouping timers, is only recorded. Spans beyond the
  // clock's range never fire. False (87) for a positive due time, an absolute system time that
  // this stand-in does not keep.
  bool set(std::int64_t due_time, std::uint64_t period_ms, std::uint32_t window_ms);
  // No further callbacks are started; one in progress goes on.
  void disarm();
  // Returns once no callback of this timer is in progress.
  void wait_for_callbacks();
  // True while the timer is armed: set and, for a one-shot timer, not yet fired.
  bool is_set() const;
  // The arguments of the last successful set; none before the first.
  std::optional<setting> last_setting() const;

  struct state;

 private:
  explicit thread_pool_timer(std::unique_ptr<state> self_);

  const std::unique_ptr<state> self;
};

}  // namespace winsys
