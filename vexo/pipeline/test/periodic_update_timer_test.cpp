// The periodic update timer: due dates on disk against a given clock, and the two timers firing
// for real with short intervals.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "FileTestUtil.h"
#include "pipeline_log.h"
#include "vexo/pipeline/periodic_update_timer.h"
#include "vexo/pipeline/pipeline_file_storage.h"

namespace vexo::pipeline {
namespace {

using ostrel::util::LoggerMgr;
using ostrel::util::test::ReadBytes;
using ostrel::util::test::TempFolder;

// Drives the timer over a real storage in a temporary folder, in some tests with a fixed clock and
// in others with the system clock and short intervals. A timer takes its due date from the storage
// it is given, is_check_due compares that date with the clock, and reset_timer moves the date on
// and arms the timers. Callbacks therefore have to be set before the reset. Due dates are ISO text
// in UTC with whole seconds: text_of(1624559405) gives 2021-06-24T18:30:05.
std::string text_of(std::time_t time) {
  return boost::posix_time::to_iso_extended_string(boost::posix_time::from_time_t(time));
}

// Counts the callbacks and lets the test wait for them.
struct callback_counter {
  // The count changes under the mutex, so a waiter that has just tested its condition and is about
  // to sleep cannot miss the notification.
  void operator()() {
    std::lock_guard<std::mutex> guard(mutex);
    ++count;
    changed.notify_all();
  }
  // Counts from construction, so callbacks that ran before this call are included and a late
  // waiter returns at once. Gives false when the limit passes first.
  bool wait_for(int at_least, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, limit, [&] { return count >= at_least; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
};

class PeriodicUpdateTimer : public ::testing::Test {
 protected:
  // Declared before storage_, whose initializer already needs the path. Members go in reverse
  // order, so the fixture lets go of the storage before the folder.
  TempFolder root_;
  std::shared_ptr<pipeline_file_storage> storage_ = [this] {
    auto storage = std::make_shared<pipeline_file_storage>(root_.Path(), channel());
    storage->prepare();
    return storage;
  }();
  // ASSERT_TRUE returns from this helper alone: when the store fails, the test is marked as failed
  // but runs on.
  void store_due_date(const std::string& text, std::uint32_t interval = 86400, bool periodically = true) {
    periodic_check check;
    check.set_check_periodically(periodically);
    check.set_download_automatically(true);
    check.set_interval_in_seconds(interval);
    check.set_next_check_due_date(text);
    ASSERT_TRUE(storage_->set_periodic_check_configuration(check));
  }

  std::time_t now_ = 1624559405;  // 2021-06-24T18:30:05
};

TEST_F(PeriodicUpdateTimer, FirstStartStoresADueDateOneIntervalAhead) {
  // The clock is passed in and stands still at now_, so the expected dates are exact: 18:30:05 on
  // the 24th plus 86400 seconds is 18:30:05 on the 25th.
  periodic_update_timer timer(86400, [this] { return now_; });
  timer.set_storage(storage_);
  periodic_check check = timer.get_configuration();
  EXPECT_TRUE(check.check_periodically());
  EXPECT_TRUE(check.download_automatically());
  EXPECT_EQ(check.interval_in_seconds(), 86400u);
  EXPECT_EQ(check.next_check_due_date(), "");
  EXPECT_FALSE(timer.is_check_due());
  EXPECT_EQ(storage_->get_periodic_check_configuration().next_check_due_date(), "2021-06-25T18:30:05");
}

// A check falls due once its due date has come, also within the very second of the due date.
TEST_F(PeriodicUpdateTimer, DueOnceTheDueDateHasCome) {
  const struct {
    std::time_t due;
    bool expected;
  } cases[] = {{now_ - 86400, true}, {now_ - 1, true}, {now_, true}, {now_ + 1, false}, {now_ + 86400, false}};
  for (const auto& each : cases) {
    store_due_date(text_of(each.due));
    // A fresh timer for each row, so that none carries over the due date of the row before.
    periodic_update_timer timer(86400, [this] { return now_; });
    timer.set_storage(storage_);
    EXPECT_EQ(timer.is_check_due(), each.expected) << text_of(each.due);
  }
}

TEST_F(PeriodicUpdateTimer, UnparsableDueDateIsNotDueAndReplacedInMemory) {
  test::pipeline_log log;
  // A space stands where the ISO form has a 'T', which is enough to make the parse fail.
  store_due_date("2021-06-23 18:30:05");
  periodic_update_timer timer(86400, [this] { return now_; });
  timer.set_storage(storage_);
  EXPECT_FALSE(timer.is_check_due());
  const auto errors = log.messages(LoggerMgr::Error);
  ASSERT_EQ(errors.size(), 1u);
  // rfind from position 0 tests for a prefix. The rest of the message, the reason for the failure,
  // is left open.
  EXPECT_EQ(errors[0].rfind("Failed to parse last check value '2021-06-23 18:30:05' to a posix time: ", 0), 0u);
  // Memory gets now plus one interval, while the file keeps the text that could not be read.
  EXPECT_EQ(timer.get_configuration().next_check_due_date(), "2021-06-25T18:30:05");
  EXPECT_EQ(storage_->get_periodic_check_configuration().next_check_due_date(), "2021-06-23 18:30:05");
}

TEST_F(PeriodicUpdateTimer, ConfigurationIntervalMovesDueDatesAndIsResetAtRestart) {
  periodic_update_timer timer(86400, [this] { return now_; });
  timer.set_storage(storage_);
  periodic_check check = timer.get_configuration();
  check.set_interval_in_seconds(60);
  check.set_next_check_due_date(text_of(now_ - 5));
  check.set_check_periodically(false);
  timer.set_configuration(check);
  EXPECT_EQ(storage_->get_periodic_check_configuration().interval_in_seconds(), 60u);
  // The new date counts from now by the configured interval, not from the passed due date: now_ +
  // 60, and not now_ - 5 + 60.
  timer.reset_timer(false);
  EXPECT_EQ(storage_->get_periodic_check_configuration().next_check_due_date(), text_of(now_ + 60));
  timer.reset_timer(true);
  EXPECT_EQ(storage_->get_periodic_check_configuration().next_check_due_date(), text_of(now_ + 60));

  // A second timer on the same storage plays the restart. The interval comes from its constructor
  // again, but the switched-off periodic check is kept from the file.
  periodic_update_timer restarted(86400, [this] { return now_; });
  restarted.set_storage(storage_);
  EXPECT_EQ(restarted.get_configuration().interval_in_seconds(), 86400u);
  EXPECT_FALSE(restarted.get_configuration().check_periodically());

  restarted.reset_configuration();
  const periodic_check reset = storage_->get_periodic_check_configuration();
  EXPECT_TRUE(reset.check_periodically());
  EXPECT_EQ(reset.next_check_due_date(), "");
}

TEST_F(PeriodicUpdateTimer, NotPeriodicMeansNoTimerAndNoCallback) {
  store_due_date(text_of(std::time(nullptr) - 10), 1, false);
  test::pipeline_log log(LoggerMgr::Info);
  callback_counter calls;
  periodic_update_timer timer(1);
  timer.set_callback([&] { calls(); });
  timer.set_storage(storage_);
  // Whether a check is due depends on the date alone, so it is true even with periodic checks
  // switched off.
  EXPECT_TRUE(timer.is_check_due());
  timer.reset_timer(false);
  // Three seconds would hold several ticks of the one-second interval if a timer had been armed.
  EXPECT_FALSE(calls.wait_for(1, std::chrono::seconds(3)));
  EXPECT_TRUE(log.messages(LoggerMgr::Info).empty());
  EXPECT_NE(storage_->get_periodic_check_configuration().next_check_due_date(), text_of(std::time(nullptr) - 10))
      << "the passed due date moved on";
}

// A due date in the past: the pipeline checks at start, the reset only arms the interval timer,
// whose ticks then run the callback once per interval.
TEST_F(PeriodicUpdateTimer, IntervalTimerRunsTheCallbackEveryInterval) {
  store_due_date(text_of(std::time(nullptr) - 100), 1);
  // Declared before the timer, so it is destroyed after it and no callback can reach a counter
  // that is gone.
  callback_counter calls;
  periodic_update_timer timer(1);
  timer.set_callback([&] { calls(); });
  timer.set_storage(storage_);
  EXPECT_TRUE(timer.is_check_due());
  timer.reset_timer(false);
  EXPECT_EQ(calls.count, 0) << "the reset itself calls nothing";
  EXPECT_TRUE(calls.wait_for(3, std::chrono::seconds(20)));
  timer.stop();
}

TEST_F(PeriodicUpdateTimer, DueDateTimerFiresOneSecondAfterTheDueDate) {
  // With an interval of 3600 seconds, the interval timer cannot be the one that fires within the
  // 20 seconds allowed below.
  store_due_date(text_of(std::time(nullptr) + 2), 3600);
  callback_counter calls;
  periodic_update_timer timer(3600);
  timer.set_callback([&] { calls(); });
  timer.set_storage(storage_);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(timer.is_check_due());
  timer.reset_timer(false);
  ASSERT_TRUE(calls.wait_for(1, std::chrono::seconds(20)));
  // std::time drops the fraction, so the due date may lie little more than one second ahead. At
  // 10.9 s the clock says 10, the date is 12 and the timer fires at 13, which is 2.1 s later; the
  // bound leaves a little slack below two seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
  EXPECT_NE(storage_->get_periodic_check_configuration().next_check_due_date(), "") << "moved on and stored";
}

// Callbacks that reset the timer again while another thread resets and reads it never lock up,
// and destruction waits for a callback in flight.
TEST_F(PeriodicUpdateTimer, ResetsFromCallbacksAndOtherThreadsDoNotDeadlock) {
  store_due_date(text_of(std::time(nullptr) - 100), 1);
  callback_counter calls;
  auto timer = std::make_unique<periodic_update_timer>(1);
  periodic_update_timer* raw = timer.get();
  timer->set_callback([&calls, raw] {
    // Calls back into the timer from its own callback, which would lock up if the timer held a
    // non-recursive lock while calling out.
    raw->reset_timer(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    raw->get_configuration();
    calls();
  });
  timer->set_storage(storage_);
  timer->reset_timer(false);
  // Resets restart the interval timer, so the ticks come once the other thread is done.
  std::thread other([raw] {
    for (int i = 0; i < 20; ++i) {
      raw->reset_timer(false);
      raw->get_configuration();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // The thread uses the raw pointer, so it has to end before the timer is destroyed.
  other.join();
  EXPECT_TRUE(calls.wait_for(2, std::chrono::seconds(20)));
  // This is the reset of the unique_ptr: it destroys the timer, possibly while a callback is in
  // its 100 ms sleep.
  timer.reset();
}

}  // namespace
}  // namespace vexo::pipeline
