#include "vexo/util/generic_timer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>

#include "log.h"

namespace vexo::util {

namespace {

// The loop the calling thread runs, if it is a timer's thread.
thread_local const void* running_loop = nullptr;

}  // namespace

// What the timer's thread uses; the thread holds a reference for as long as it runs.
struct generic_timer::loop {
  loop(std::int64_t interval_ms, callback function)
      : interval(interval_ms), callback_function(std::move(function)) {}

  // The thread's body: waits out the interval, calls, and goes on while active and firings are
  // left (-1: without end).
  static void run(const std::shared_ptr<loop>& self) {
    loop& l = *self;
    running_loop = &l;
    std::unique_lock<std::mutex> lock(l.wait_mutex);
    while (l.active.load()) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(l.interval);
      l.wake.wait_until(lock, deadline, [&l] { return !l.active.load(); });
      if (!l.active.load()) break;
      if (l.callback_function) {
        try {
          l.callback_function();
        }
        OSTREL_UTIL_CATCH_AND_LOG_SUBSYSTEM(VEXO_UTIL_SUBSYSTEM)
      }
      std::int32_t left = l.remaining.load();
      while (left > 0 && !l.remaining.compare_exchange_weak(left, left - 1)) {
      }
      if ((left > 0 ? left - 1 : left) == 0) break;  // that was the last firing
    }
    l.running.store(false);
  }

  const std::int64_t interval;
  const callback callback_function;
  std::atomic<bool> running{false};
  std::atomic<std::int32_t> remaining{-1};
  std::atomic<bool> active{false};
  std::mutex wait_mutex;  // held by the thread while it waits and while it calls
  std::condition_variable wake;
};

generic_timer::generic_timer(std::int64_t interval_ms, callback function, bool start_now,
                             bool single_shot)
    : loop_(std::make_shared<loop>(interval_ms, std::move(function))) {
  set_single_shot(single_shot);
  if (start_now) start();
}

generic_timer::~generic_timer() {
  if (_on_timer_thread()) {
    // The thread finishes the call in hand on the loop it shares, then leaves.
    loop_->active.store(false);
    thread_.detach();
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(control_);
  _stop_thread();
}

void generic_timer::set_single_shot(bool single_shot) {
  if (loop_->running.load())
    throw std::runtime_error("You cannot set the single shot property of a running timer!");
  if (!single_shot) {
    loop_->remaining.store(-1);
  } else {
    std::int32_t expected = -1;
    loop_->remaining.compare_exchange_strong(expected, 0);
  }
}

bool generic_timer::is_single_shot() const { return loop_->remaining.load() >= 0; }

bool generic_timer::is_running() const { return loop_->running.load(); }

void generic_timer::start() {
  // From the callback, the running loop sees the added firing. The callback runs under the
  // thread's wait mutex, which a stop from another thread takes under the control mutex: the
  // callback's own calls take neither.
  if (_on_timer_thread()) {
    _add_firing();
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(control_);
  const std::int32_t firings = _add_firing();
  _stop_thread();
  loop_->remaining.store(firings);
  loop_->active.store(true);
  loop_->running.store(true);
  try {
    // The thread's first call waits for this lock: by then thread_ names it, should the
    // callback destroy the timer.
    std::lock_guard<std::mutex> lock(loop_->wait_mutex);
    thread_ = std::thread(&loop::run, loop_);
  } catch (...) {
    loop_->running.store(false);
    loop_->active.store(false);
    throw;
  }
}

void generic_timer::stop() {
  if (_on_timer_thread()) {
    // The loop ends after the call in hand.
    loop_->active.store(false);
    if (loop_->remaining.load() >= 0) loop_->remaining.store(0);
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(control_);
  _stop_thread();
}

bool generic_timer::_on_timer_thread() const { return running_loop == loop_.get(); }

std::int32_t generic_timer::_add_firing() {
  std::int32_t firings = loop_->remaining.load();
  while (firings >= 0 && !loop_->remaining.compare_exchange_weak(firings, firings + 1)) {
  }
  return firings >= 0 ? firings + 1 : firings;
}

void generic_timer::_stop_thread() {
  if (!thread_.joinable()) return;
  {
    // Under the thread's wait mutex, so a thread about to wait sees the flag cleared.
    std::lock_guard<std::mutex> lock(loop_->wait_mutex);
    loop_->active.store(false);
    if (loop_->remaining.load() >= 0) loop_->remaining.store(0);
  }
  loop_->wake.notify_all();
  thread_.join();
  thread_ = std::thread();
}

}  // namespace vexo::util
