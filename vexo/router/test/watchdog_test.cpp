// The watchdog on a short period: a request still pending after more than one sweep is reported
// once, with an Error line and a report; completed ones and repeated watches are not.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "router_fixture.h"
#include "router_watchdog.h"

namespace vexo::router::test {
namespace {

using util::logging::error;

// Every wait and time bound below is derived from this period, so changing it scales the tests
// together.
constexpr std::int64_t period_ms = 100;

// Collects reports from the watchdog under a lock. The callback captures this, so the object must
// outlive the watchdog; the tests declare it first, and it is therefore destroyed last.
class reports {
 public:
  router_watchdog::report_function function() {
    return [this](const watchdog_report& report) {
      std::lock_guard<std::mutex> guard(mutex_);
      seen_.push_back({report, std::chrono::steady_clock::now()});
    };
  }
  struct seen {
    watchdog_report report;
    std::chrono::steady_clock::time_point at;
  };
  // Returns a copy, so callers can examine the reports without holding the lock while more arrive.
  std::vector<seen> all() {
    std::lock_guard<std::mutex> guard(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<seen> seen_;
};

TEST(Watchdog, ReportsALongPendingRequestOnceAfterOneToTwoPeriods) {
  log_recorder recorder;
  reports got;
  router_watchdog watchdog(got.function(), period_ms);
  const auto watched = make_request(make_message(Message::SET, "/slow"), nullptr);
  const auto started = std::chrono::steady_clock::now();
  watchdog.add(watched);
  watchdog.add(watched);  // watched once
  ASSERT_TRUE(eventually([&] { return !got.all().empty(); }));
  // Waits another 400 ms, time for several more sweeps, so that a repeated report or one caused by
  // the second add() would show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(4 * period_ms));
  const auto all = got.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].report.category, "router_watchdog");
  EXPECT_EQ(all[0].report.message, "Request [SET /slow] has not completed in a long time");
  const auto after = all[0].at - started;
  // The first sweep to find the request does not report it; the next one does. If the first comes
  // 70 ms after add(), the report follows at about 170 ms, so at least one whole period always
  // passes.
  EXPECT_GE(after, std::chrono::milliseconds(period_ms));
  EXPECT_LE(after, std::chrono::milliseconds(2 * period_ms + 1000)) << "two periods, and the pool's delay";
  EXPECT_EQ(recorder->count(error, "Request [SET /slow] has not completed in a looooong time!\n"), 1u);
  watchdog.remove(watched);  // completed after the report: nothing to remove
}

TEST(Watchdog, CompletedInTimeIsNeverReported) {
  log_recorder recorder;
  reports got;
  router_watchdog watchdog(got.function(), period_ms);
  const auto quick = make_request(make_message(Message::GET, "/quick"), nullptr);
  watchdog.add(quick);
  // Half a period is 50 ms, in which at most one sweep can meet the request. That is not enough
  // for a report, so removal here comes in time whatever the phase of the timer.
  std::this_thread::sleep_for(std::chrono::milliseconds(period_ms / 2));
  watchdog.remove(quick);
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * period_ms));
  EXPECT_TRUE(got.all().empty());
  EXPECT_TRUE(recorder->lines().empty());
}

TEST(Watchdog, WithoutReporterOnlyLogs) {
  log_recorder recorder;
  // A null report function is allowed: the error line is still logged and the report is skipped.
  router_watchdog watchdog(nullptr, period_ms);
  // The test keeps no reference to this request, so the log line also shows that the watchdog
  // itself holds on to what it needs to name it.
  watchdog.add(make_request(make_message(Message::GET, "/quiet"), nullptr));
  EXPECT_TRUE(eventually([&] {
    return recorder->contains(error, "Request [GET /quiet] has not completed in a looooong time!\n");
  }));
}

}  // namespace
}  // namespace vexo::router::test
