// The reference counter: waits that end at zero, limits, holders and the count's floor.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "vexo/util/reference_counter.h"
#include "vexo/util/reference_holder.h"

namespace vexo::util {
namespace {

using namespace std::chrono_literals;

// At zero a wait succeeds whatever its limit, even a negative one, so the count is looked at
// before the limit.
TEST(ReferenceCounter, WaitsReturnAtOnceAtZero) {
  reference_counter counter;
  EXPECT_TRUE(counter.is_zero());
  counter.wait_for_zero();
  EXPECT_TRUE(counter.wait_for_zero_for(0));
  EXPECT_TRUE(counter.wait_for_zero_for(-5));
}

TEST(ReferenceCounter, LimitsOfZeroOrLessDoNotWaitOnARaisedCount) {
  reference_counter counter;
  counter.increment();
  EXPECT_FALSE(counter.wait_for_zero_for(0));
  EXPECT_FALSE(counter.wait_for_zero_for(-1));
  EXPECT_FALSE(counter.wait_for_zero_for(20)) << "the limit passes";
  counter.decrement();
}

TEST(ReferenceCounter, DecrementAtZeroThrowsAndLeavesZero) {
  reference_counter counter;
  // Caught by hand instead of with EXPECT_THROW, because the text of the exception is checked too.
  try {
    counter.decrement();
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Attempt to decrement past zero.");
  }
  EXPECT_TRUE(counter.is_zero());
  // Had the failed decrement left -1, this increment would bring the count to zero and the next
  // check would fail.
  counter.increment();
  EXPECT_FALSE(counter.is_zero()) << "the count did not go below zero";
  counter.decrement();
}

TEST(ReferenceCounter, WaiterWakesOnlyWhenTheCountReachesZero) {
  for (const bool timed : {false, true}) {
    SCOPED_TRACE(timed ? "wait_for_zero_for" : "wait_for_zero");
    reference_counter counter;
    counter.increment();
    counter.increment();
    std::atomic<bool> returned{false};
    // The async policy gives the waiter its own thread. A deferred one would not start before
    // get(), and the timeout check below could not hold.
    auto waiter = std::async(std::launch::async, [&] {
      // wait_for_zero returns nothing, so the comma expression supplies true for it.
      const bool zero = timed ? counter.wait_for_zero_for(60000) : (counter.wait_for_zero(), true);
      returned = true;
      return zero;
    });
    // Changes that leave the count above zero wake the waiter, which keeps waiting.
    counter.increment();
    counter.decrement();
    // The count has gone 2, 3, 2 and now 1, so the waiter must still be blocked.
    counter.decrement();
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    EXPECT_FALSE(returned.load());
    counter.decrement();
    EXPECT_TRUE(waiter.get());
  }
}

TEST(ReferenceHolder, KeepsTheCountRaisedUntilTheLastCopyGoes) {
  reference_counter counter;
  {
    auto holder = counter.make_holder();
    EXPECT_FALSE(counter.is_zero());
    // Both pointers share one holder, so the count is raised once, not once for each copy.
    std::shared_ptr<reference_holder> copy = holder;
    holder.reset();
    EXPECT_FALSE(counter.is_zero());
    std::thread other([copy] { EXPECT_NE(copy, nullptr); });
    other.join();
    EXPECT_FALSE(counter.is_zero());
    // The count is now 2, so the holder's end must leave 1. A holder that reset the count to zero
    // would be caught below.
    counter.increment();  // an unrelated count
    copy.reset();
    // The holder lowered the count by exactly one.
    EXPECT_FALSE(counter.is_zero());
    counter.decrement();
  }
  EXPECT_TRUE(counter.is_zero());
}

}  // namespace
}  // namespace vexo::util
