// Own-thread timers (single shot and repeating, restarted and stopped from anywhere, destroyed
// from their own callback) and the thread-pool periodic timer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ostrel/util/Exception.h"
#include "vexo/util/generic_timer.h"
#include "vexo/util/periodic.h"
#include "vexo/util/single_shot_timer.h"

namespace vexo::util {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Counts firings with their times; a test waits for a number of them.
class firings {
 public:
  void fire() {
    std::lock_guard<std::mutex> lock(mutex_);
    times_.push_back(clock_type::now());
    changed_.notify_all();
  }
  // True once count firings happened (the limit is a safety net, never a pace).
  bool wait_for(std::size_t count, std::chrono::seconds limit = 30s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return times_.size() >= count; });
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.size();
  }
  std::vector<clock_type::time_point> times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<clock_type::time_point> times_;
};

// Waits until the timer's thread has left its loop.
void wait_until_idle(const generic_timer& timer) {
  const auto limit = clock_type::now() + 30s;
  while (timer.is_running() && clock_type::now() < limit) std::this_thread::sleep_for(1ms);
}

TEST(GenericTimer, RepeatingTimerFiresUntilStopped) {
  firings fired;
  generic_timer timer(5, [&] { fired.fire(); }, true, false);
  EXPECT_FALSE(timer.is_single_shot());
  ASSERT_TRUE(fired.wait_for(3));
  timer.stop();
  EXPECT_FALSE(timer.is_running());
  EXPECT_FALSE(timer.is_single_shot()) << "its firings stay without end";
  const std::size_t after_stop = fired.count();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fired.count(), after_stop);
}

TEST(GenericTimer, SingleShotFiresOncePerStart) {
  struct start_case {
    const char* name;
    int starts;  // before the first firing
  };
  for (const start_case c : {start_case{"started once", 1}, start_case{"started twice", 2}}) {
    SCOPED_TRACE(c.name);
    firings fired;
    single_shot_timer timer(20, [&] { fired.fire(); });
    EXPECT_TRUE(timer.is_single_shot());
    for (int i = 0; i < c.starts; ++i) timer.start();
    ASSERT_TRUE(fired.wait_for(static_cast<std::size_t>(c.starts)));
    wait_until_idle(timer);
    EXPECT_FALSE(timer.is_running()) << "the thread ends after the last firing";
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(fired.count(), static_cast<std::size_t>(c.starts));
    const auto times = fired.times();
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 20ms) << "one interval apart";
  }
}

TEST(GenericTimer, CallbackThatStartsItsTimerFiresOnceMore) {
  firings fired;
  std::unique_ptr<single_shot_timer> timer;
  timer = std::make_unique<single_shot_timer>(10, [&] {
    fired.fire();
    if (fired.count() == 1) timer->start();  // returns at once on the timer's own thread
  });
  timer->start();
  ASSERT_TRUE(fired.wait_for(2));
  wait_until_idle(*timer);
  EXPECT_EQ(fired.count(), 2u);
  const auto times = fired.times();
  EXPECT_GE(times[1] - times[0], 10ms);
}

TEST(GenericTimer, CallbackThatStopsItsTimerEndsTheLoop) {
  firings fired;
  std::unique_ptr<generic_timer> timer;
  timer = std::make_unique<generic_timer>(5, [&] {
    fired.fire();
    timer->stop();
  }, false, false);
  timer->start();
  ASSERT_TRUE(fired.wait_for(1));
  wait_until_idle(*timer);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fired.count(), 1u);
}

TEST(GenericTimer, StopOfATimerNeverStartedDoesNothing) {
  generic_timer timer(5, [] {}, false, true);
  timer.stop();
  EXPECT_FALSE(timer.is_running());
}

TEST(GenericTimer, SingleShotPropertyIsFixedWhileRunning) {
  std::promise<std::string> refused;
  generic_timer timer(5, [&] {
    try {
      timer.set_single_shot(false);
      refused.set_value("");
    } catch (const std::runtime_error& e) {
      refused.set_value(e.what());
    }
  }, false, true);
  timer.start();
  EXPECT_EQ(refused.get_future().get(), "You cannot set the single shot property of a running timer!");
  wait_until_idle(timer);
  timer.set_single_shot(false);
  EXPECT_FALSE(timer.is_single_shot());
}

TEST(GenericTimer, StopFromAnotherThreadWaitsForTheCallInProgress) {
  std::promise<void> inside;
  std::atomic<bool> call_finished{false};
  std::atomic<bool> first{true};
  generic_timer timer(1, [&] {
    if (!first.exchange(false)) return;
    inside.set_value();
    std::this_thread::sleep_for(100ms);
    call_finished = true;
  }, true, false);
  inside.get_future().wait();
  timer.stop();
  EXPECT_TRUE(call_finished.load());
}

TEST(GenericTimer, CallbackMayRestartItsTimerWhileAnotherThreadStopsIt) {
  // The stop holds the timer's control while it waits for the call; the call's own start must
  // not wait for that control, or neither would ever finish.
  std::promise<void> inside;
  std::atomic<bool> first{true};
  std::unique_ptr<single_shot_timer> timer;
  timer = std::make_unique<single_shot_timer>(1, [&] {
    if (!first.exchange(false)) return;
    inside.set_value();
    std::this_thread::sleep_for(50ms);  // the stop below is waiting by now
    timer->start();
  });
  timer->start();
  inside.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { timer->stop(); });
  EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
}

TEST(GenericTimer, TimerDestroyedFromItsOwnCallbackLeavesNoThreadBehind) {
  // A joinable thread left in a destroyed timer would end the process; the thread finishes the
  // call on its own instead and leaves.
  std::promise<void> started, destroyed;
  std::shared_future<void> start_returned = started.get_future().share();
  std::atomic<int> calls{0};
  std::unique_ptr<generic_timer> timer;
  timer = std::make_unique<generic_timer>(1, [&] {
    ++calls;
    start_returned.wait();  // no other thread uses the timer any more
    timer.reset();
    destroyed.set_value();
  }, false, false);
  timer->start();
  started.set_value();
  destroyed.get_future().wait();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(calls.load(), 1) << "the loop ended with that call";
}

TEST(Periodic, FiresEveryIntervalUntilStopped) {
  firings fired;
  periodic timer(5, [&] { fired.fire(); }, true);
  ASSERT_TRUE(fired.wait_for(3));
  timer.stop();
}

TEST(Periodic, SingleShotStartFiresOnce) {
  firings fired;
  auto timer = periodic::create(5, [&] { fired.fire(); }, false);
  timer->start(true);
  ASSERT_TRUE(fired.wait_for(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fired.count(), 1u);
}

TEST(Periodic, DestructionWaitsForTheCallInProgress) {
  std::promise<void> inside;
  std::atomic<bool> call_finished{false};
  std::atomic<bool> first{true};
  auto timer = periodic::create(1, [&] {
    if (!first.exchange(false)) return;
    inside.set_value();
    std::this_thread::sleep_for(100ms);
    call_finished = true;
  }, true);
  inside.get_future().wait();
  timer.reset();
  EXPECT_TRUE(call_finished.load());
}

TEST(Periodic, NegativeIntervalIsRefusedWhenArmed) {
  try {
    periodic timer(-1, [] {}, true);
    FAIL() << "no exception";
  } catch (const ostrel::util::Exception& e) {
    EXPECT_EQ(e.errorCode, 87);
  }
}

}  // namespace
}  // namespace vexo::util
