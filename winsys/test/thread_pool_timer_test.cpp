/*
 * Real timers run against the steady clock, and their callbacks store time stamps in a recorder
 * that the test thread waits on. Elapsed time is checked only from below, since a busy machine may
 * delay a callback but must not run it early. To show that something does not happen, a test arms
 * a second marker timer and looks at the first recorder once the marker has fired. Recorders are
 * declared before their timers, so they are destroyed after them and a late callback never meets a
 * dead context.
 */
#include "winsys/thread_pool_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "winsys/errors.h"

namespace winsys {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Due times are negative when relative to now: -50 * 10000 is 500,000 units of 100 ns, or 50 ms
// ahead. Periods are plain milliseconds.
constexpr std::int64_t ticks_per_ms = 10000;  // 100-ns units
// An upper limit for waits that normally end much sooner; it matters only when a test is about to
// fail.
constexpr auto generous = std::chrono::seconds(10);

// Records the times of its callbacks; an optional hook runs inside each callback.
struct recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<clock::time_point> fired;
  // Read without the mutex, so it has to be set before the timer is armed.
  std::function<void()> hook;

  static void callback(void* context) {
    auto& self = *static_cast<recorder*>(context);
    // The hook runs before the lock is taken and before the time is stored. A hook that blocks
    // therefore leaves the recorder usable, and its callback stays uncounted until it ends.
    if (self.hook) self.hook();
    std::lock_guard<std::mutex> guard(self.mutex);
    self.fired.push_back(clock::now());
    self.changed.notify_all();
  }

  bool wait_for(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked before sleeping, so callbacks that came before this call count too.
    return changed.wait_for(lock, generous, [&] { return fired.size() >= count; });
  }

  std::vector<clock::time_point> times() {
    std::lock_guard<std::mutex> guard(mutex);
    return fired;
  }
};

// A one-way gate that a callback can wait at.
struct gate {
  std::mutex mutex;
  std::condition_variable opened_cv;
  // Never goes back to false, so a wait that starts after open returns at once.
  bool opened = false;
  void open() {
    std::lock_guard<std::mutex> guard(mutex);
    opened = true;
    opened_cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    opened_cv.wait(lock, [&] { return opened; });
  }
};

TEST(thread_pool_timer, refuses_null_callback_and_absolute_due_time) {
  EXPECT_EQ(thread_pool_timer::create(nullptr, nullptr), nullptr);
  EXPECT_EQ(last_error(), ERROR_INVALID_PARAMETER);

  recorder record;
  auto timer = thread_pool_timer::create(&recorder::callback, &record);
  ASSERT_NE(timer, nullptr);
  EXPECT_FALSE(timer->is_set());
  EXPECT_FALSE(timer->last_setting().has_value());
  // A positive due time means an absolute one, which is refused and leaves the timer unarmed.
  EXPECT_FALSE(timer->set(1, 0, 0));
  EXPECT_EQ(last_error(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(timer->is_set());
}

TEST(thread_pool_timer, one_shot_fires_once_after_its_due_time) {
  recorder record;
  auto timer = thread_pool_timer::create(&recorder::callback, &record);
  const auto start = clock::now();
  ASSERT_TRUE(timer->set(-50 * ticks_per_ms, 0, 0));
  EXPECT_TRUE(timer->is_set());
  ASSERT_TRUE(record.wait_for(1));
  EXPECT_GE(record.times()[0] - start, milliseconds(50));
  // The recorder is notified from inside the callback, so the callback may still be running here;
  // the timer's state is read only after it has returned.
  timer->wait_for_callbacks();
  EXPECT_FALSE(timer->is_set());

  // A second timer armed later but due sooner proves the first had its one callback.
  recorder marker;
  auto later = thread_pool_timer::create(&recorder::callback, &marker);
  later->set(-20 * ticks_per_ms, 0, 0);
  ASSERT_TRUE(marker.wait_for(1));
  EXPECT_EQ(record.times().size(), 1u);
}

TEST(thread_pool_timer, periodic_timer_keeps_its_beat_until_disarmed) {
  recorder record;
  auto timer = thread_pool_timer::create(&recorder::callback, &record);
  const auto start = clock::now();
  ASSERT_TRUE(timer->set(-10 * ticks_per_ms, 20, 0));
  ASSERT_TRUE(record.wait_for(4));
  // Disarming comes first so that no new beat starts; waiting then lets a running one finish.
  // After both, the recorded list is final.
  timer->disarm();
  timer->wait_for_callbacks();
  EXPECT_FALSE(timer->is_set());
  const auto times = record.times();
  for (std::size_t k = 0; k < times.size(); ++k) {
    // Beat k is due at 10 + 20k ms: 10, 30, 50, 70. None may come before its place in that series.
    EXPECT_GE(times[k] - start, milliseconds(10 + 20 * static_cast<int>(k))) << k;
  }
  const std::size_t count = times.size();
  recorder marker;
  auto later = thread_pool_timer::create(&recorder::callback, &marker);
  // 60 ms spans three periods of 20 ms, enough for a beat that survived the disarming to be seen.
  later->set(-60 * ticks_per_ms, 0, 0);
  ASSERT_TRUE(marker.wait_for(1));
  EXPECT_EQ(record.times().size(), count);
}

TEST(thread_pool_timer, timers_fire_in_due_time_order) {
  std::mutex mutex;
  std::vector<int> order;
  struct tagged {
    int tag;
    std::mutex* mutex;
    std::vector<int>* order;
    static void callback(void* context) {
      auto& self = *static_cast<tagged*>(context);
      std::lock_guard<std::mutex> guard(*self.mutex);
      self.order->push_back(self.tag);
    }
  };
  // Each tag is also the due time in ms. Arming in the order 30, 10, 20 keeps arming order from
  // passing for due-time order.
  tagged tags[] = {{30, &mutex, &order}, {10, &mutex, &order}, {20, &mutex, &order}};
  std::vector<std::unique_ptr<thread_pool_timer>> timers;
  for (auto& tag : tags) {
    timers.push_back(thread_pool_timer::create(&tagged::callback, &tag));
    timers.back()->set(-tag.tag * ticks_per_ms, 0, 0);
  }
  // Due after the others, so its callback comes last on the one timer thread.
  recorder marker;
  auto last = thread_pool_timer::create(&recorder::callback, &marker);
  last->set(-40 * ticks_per_ms, 0, 0);
  ASSERT_TRUE(marker.wait_for(1));
  std::lock_guard<std::mutex> guard(mutex);
  EXPECT_EQ(order, (std::vector<int>{10, 20, 30}));
}

TEST(thread_pool_timer, a_re_arm_made_during_a_one_shot_callback_stands) {
  recorder record;
  auto timer = thread_pool_timer::create(&recorder::callback, &record);
  bool rearmed = false;
  record.hook = [&] {
    // The flag limits the hook to one re-arm, made while the first callback still runs. If the end
    // of that one-shot cleared the new setting, the second callback would never come and the wait
    // below would time out.
    if (!rearmed) {
      rearmed = true;
      timer->set(-5 * ticks_per_ms, 0, 0);
    }
  };
  timer->set(0, 0, 0);
  EXPECT_TRUE(record.wait_for(2));
}

// Waiting for callbacks and destruction both block while a callback runs, and end with it.
TEST(thread_pool_timer, waits_for_the_callback_in_progress) {
  const struct {
    const char* name;
    std::function<void(std::unique_ptr<thread_pool_timer>&)> act;
  } cases[] = {
      {"wait_for_callbacks", [](auto& timer) { timer->wait_for_callbacks(); }},
      {"destruction", [](auto& timer) { timer.reset(); }},
  };
  for (const auto& c : cases) {
    recorder record;
    gate entered;
    gate release;
    record.hook = [&] {
      entered.open();
      release.wait();
    };
    auto timer = thread_pool_timer::create(&recorder::callback, &record);
    timer->set(0, 0, 0);
    // From here the callback is known to be running and stuck at the release gate, so the action
    // meets it in progress.
    entered.wait();
    // The action needs its own thread, because blocking here would keep the gate from ever being
    // opened.
    auto acting = std::async(std::launch::async, [&] { c.act(timer); });
    EXPECT_EQ(acting.wait_for(milliseconds(100)), std::future_status::timeout) << c.name;
    release.open();
    EXPECT_EQ(acting.wait_for(generous), std::future_status::ready) << c.name;
    // Read without a further wait: the time is stored after the hook, so finding it shows that the
    // action returned no earlier than that.
    EXPECT_EQ(record.times().size(), 1u) << c.name;
  }
}

TEST(thread_pool_timer, spans_beyond_the_clock_are_kept_without_wrapping) {
  recorder record;
  auto timer = thread_pool_timer::create(&recorder::callback, &record);
  const struct {
    std::int64_t due_time;
    std::uint64_t period_ms;
  } cases[] = {
      {std::numeric_limits<std::int64_t>::min(), 0},
      {-(std::int64_t{1} << 32) * ticks_per_ms, (std::uint64_t{1} << 32) + 5},
      {-ticks_per_ms * 100000, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(timer->set(c.due_time, c.period_ms, 7));
    EXPECT_TRUE(timer->is_set());
    const auto setting = timer->last_setting();
    ASSERT_TRUE(setting.has_value());
    EXPECT_EQ(setting->due_time, c.due_time);
    EXPECT_EQ(setting->period_ms, c.period_ms);
    EXPECT_EQ(setting->window_ms, 7u);
  }
  // A later, short timer fires first and the long one is still waiting.
  recorder marker;
  auto short_timer = thread_pool_timer::create(&recorder::callback, &marker);
  short_timer->set(-10 * ticks_per_ms, 0, 0);
  ASSERT_TRUE(marker.wait_for(1));
  EXPECT_TRUE(timer->is_set());
  // A span that had wrapped to something small would have fired before the marker did.
  EXPECT_TRUE(record.times().empty());
}

}  // namespace
}  // namespace winsys
