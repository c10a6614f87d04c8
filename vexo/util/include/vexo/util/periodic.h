#pragma once
// A timer on the foundation's thread-pool timers: calls a function every interval (or once) on a
// pool worker. An alarm that falls due while the previous call still runs is skipped. The owner's
// thread constructs, starts, stops and destroys it; destruction stops the timer and waits until
// no call is queued or running, so it must not happen inside the callback.

#include <cstdint>
#include <functional>
#include <memory>

namespace vexo::util {

class periodic {
 public:
  using callback = std::function<void()>;  // many times

  // start_now arms the timer as a repeating one. A negative interval throws the foundation's
  // Exception 87 when the timer is armed.
  periodic(std::int64_t interval_ms, callback function, bool start_now);
  ~periodic();
  periodic(const periodic&) = delete;
  periodic& operator=(const periodic&) = delete;

  static std::unique_ptr<periodic> create(std::int64_t interval_ms, callback function,
                                          bool start_now);

  // Arms the timer with the interval, repeating unless single_shot.
  void start(bool single_shot);
  // Disarms the timer, waiting for a system callback in progress.
  void stop();

 private:
  class impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace vexo::util
