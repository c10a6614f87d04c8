#pragma once
// A timer with a thread of its own that sleeps for an interval and calls a function, once per
// start (single shot) or every interval until stopped (repeating; the interval counts from the
// end of the previous call). Any thread may start and stop it, also the callback itself, where
// start and stop return at once without waiting for anything (a start then adds one more
// firing). A stop from another thread waits for a call in progress and joins the thread. The callback runs on the timer's thread, one
// call at a time; an exception escaping it is logged ("util", Error). The destructor stops the
// timer; run from the callback itself it lets the thread finish that call on its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vexo::util {

class generic_timer {
 public:
  using callback = std::function<void()>;  // many times

  generic_timer(std::int64_t interval_ms, callback function, bool start_now, bool single_shot);
  virtual ~generic_timer();
  generic_timer(const generic_timer&) = delete;
  generic_timer& operator=(const generic_timer&) = delete;

  // Throws std::runtime_error "You cannot set the single shot property of a running timer!"
  // while the timer's thread runs.
  void set_single_shot(bool single_shot);
  bool is_single_shot() const;
  // True from start until the thread has left its loop.
  bool is_running() const;

  // Arms the timer: a single shot fires once more than it was going to.
  void start();
  void stop();

 private:
  struct loop;

  // The calling thread is the timer's own (its callback is calling).
  bool _on_timer_thread() const;
  // A single shot fires once more; returns the firings left (-1: without end).
  std::int32_t _add_firing();
  // Under control_, from another thread: ends the thread and joins it.
  void _stop_thread();

  std::recursive_mutex control_;
  // Shared with the thread, which may outlive this object when destroyed from its callback.
  const std::shared_ptr<loop> loop_;
  std::thread thread_;
};

}  // namespace vexo::util
