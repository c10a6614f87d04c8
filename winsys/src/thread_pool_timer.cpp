#include "winsys/thread_pool_timer.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace winsys {

namespace {

using clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// count x unit_ns nanoseconds, the largest span when that does not fit.
nanoseconds span_of(std::uint64_t count, std::uint64_t unit_ns) {
  const auto most = static_cast<std::uint64_t>(nanoseconds::max().count());
  return count > most / unit_ns ? nanoseconds::max()
                                : nanoseconds(static_cast<std::int64_t>(count * unit_ns));
}

// from + span, the clock's last instant when that lies beyond it.
clock::time_point after(clock::time_point from, nanoseconds span) {
  return span >= clock::time_point::max() - from ? clock::time_point::max() : from + span;
}

using schedule = std::multimap<clock::time_point, thread_pool_timer::state*>;

}  // namespace

struct thread_pool_timer::state {
  state(callback function_, void* context_) : function(function_), context(context_) {}

  const callback function;
  void* const context;
  // The rest is guarded by the service's mutex.
  bool armed = false;
  schedule::iterator position;  // the timer's place in the schedule while armed
  nanoseconds period{0};
  bool running = false;
  std::optional<setting> last;
};

namespace {

// The one timer thread and its schedule.
class service {
 public:
  static service& instance() {
    static service* const the_service = new service;  // never destroyed: the thread outlives it
    return *the_service;
  }

  // Starts the thread on first use; false with errno set when it cannot be started.
  bool start() {
    std::lock_guard<std::mutex> guard(mutex);
    if (started) return true;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, &service::thread_main, this);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
      errno = error;
      return false;
    }
    pthread_setname_np(thread, "ThreadPoolTimer");
    started = true;
    return true;
  }

  void set(thread_pool_timer::state& timer, const thread_pool_timer::setting& setting) {
    std::lock_guard<std::mutex> guard(mutex);
    unschedule(timer);
    // The magnitude of a negative due time, INT64_MIN included.
    const std::uint64_t ticks = 0u - static_cast<std::uint64_t>(setting.due_time);
    const auto due = after(clock::now(), span_of(ticks, 100));
    timer.period = span_of(setting.period_ms, 1000000);
    timer.position = timers.emplace(due, &timer);
    timer.armed = true;
    timer.last = setting;
    if (timer.position == timers.begin()) wake.notify_one();
  }

  void disarm(thread_pool_timer::state& timer) {
    std::lock_guard<std::mutex> guard(mutex);
    unschedule(timer);
  }

  void wait_for_callbacks(const thread_pool_timer::state& timer) {
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [&timer] { return !timer.running; });
  }

  bool is_set(const thread_pool_timer::state& timer) {
    std::lock_guard<std::mutex> guard(mutex);
    return timer.armed;
  }

  std::optional<thread_pool_timer::setting> last_setting(const thread_pool_timer::state& timer) {
    std::lock_guard<std::mutex> guard(mutex);
    return timer.last;
  }

 private:
  service() = default;

  static void* thread_main(void* self) { static_cast<service*>(self)->run(); }

  [[noreturn]] void run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (timers.empty()) {
        wake.wait(lock);
        continue;
      }
      const auto first = timers.begin();
      const auto due = first->first;  // a copy: the entry may go while the thread waits
      const auto now = clock::now();
      if (due > now) {
        wake.wait_until(lock, due);
        continue;
      }
      thread_pool_timer::state& timer = *first->second;
      timers.erase(first);
      if (timer.period.count() != 0) {
        timer.position = timers.emplace(next_due(due, timer.period, now), &timer);
      } else {
        timer.armed = false;  // retired here, so that a re-arm made from now on stands
      }
      timer.running = true;
      lock.unlock();
      timer.function(timer.context);
      lock.lock();
      timer.running = false;
      finished.notify_all();
    }
  }

  // The first due time after now on the timer's beat; periods missed while the thread was late
  // are skipped rather than fired in a burst.
  static clock::time_point next_due(clock::time_point due, nanoseconds period,
                                    clock::time_point now) {
    const auto missed = static_cast<std::uint64_t>((now - due) / period);
    const auto beats = missed + 1;
    const auto most = static_cast<std::uint64_t>(nanoseconds::max().count() / period.count());
    return beats > most ? clock::time_point::max() : after(due, period * beats);
  }

  // Under mutex.
  void unschedule(thread_pool_timer::state& timer) {
    if (!timer.armed) return;
    timers.erase(timer.position);
    timer.armed = false;
  }

  std::mutex mutex;
  std::condition_variable wake;      // the thread: a new earliest timer
  std::condition_variable finished;  // waiters for callbacks: a callback ended
  schedule timers;
  bool started = false;
};

}  // namespace

std::unique_ptr<thread_pool_timer> thread_pool_timer::create(callback function, void* context) {
  if (function == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  if (!service::instance().start()) return nullptr;
  return std::unique_ptr<thread_pool_timer>(
      new thread_pool_timer(std::make_unique<state>(function, context)));
}

thread_pool_timer::thread_pool_timer(std::unique_ptr<state> self_) : self(std::move(self_)) {}

thread_pool_timer::~thread_pool_timer() {
  disarm();
  wait_for_callbacks();
}

bool thread_pool_timer::set(std::int64_t due_time, std::uint64_t period_ms,
                            std::uint32_t window_ms) {
  if (due_time > 0) {
    errno = EINVAL;
    return false;
  }
  service::instance().set(*self, setting{due_time, period_ms, window_ms});
  return true;
}

void thread_pool_timer::disarm() { service::instance().disarm(*self); }

void thread_pool_timer::wait_for_callbacks() { service::instance().wait_for_callbacks(*self); }

bool thread_pool_timer::is_set() const { return service::instance().is_set(*self); }

std::optional<thread_pool_timer::setting> thread_pool_timer::last_setting() const {
  return service::instance().last_setting(*self);
}

}  // namespace winsys
