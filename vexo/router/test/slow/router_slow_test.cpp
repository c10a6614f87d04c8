// The router's waits at their real lengths (each test takes 5 to 10 s; ctest label "slow"): the
// watchdog's 5 s sweeps, and a stop that gives up on an endpoint after 5000 ms.

#include <gtest/gtest.h>

#include <chrono>

#include "router_fixture.h"

namespace vexo::router::test {
namespace {

using util::logging::error;
using util::logging::warning;

// Stores each watchdog report with its arrival time, so that the test can measure the delay.
// Reports arrive while the test is polling, so every access to seen takes the mutex.
class reports : public reporter {
 public:
  void report_exception(const exception_report&) override {}
  void report_watchdog(const watchdog_report& report) override {
    std::lock_guard<std::mutex> guard(mutex);
    seen.push_back({report.message, std::chrono::steady_clock::now()});
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> seen;
};

TEST(RouterSlow, WatchdogReportsAPendingRequestOnceAfterFiveToTenSeconds) {
  auto reported = std::make_shared<reports>();
  router_scope scope(2, reported);
  // Keeps the request alive after the handler returns, so that the test can complete it later. The
  // handler and the test body share it under kept_mutex.
  std::shared_ptr<request> kept;
  std::mutex kept_mutex;
  router::register_endpoint(std::make_shared<test_endpoint>("sleepy", [&](test_endpoint& e) {
    e.register_set("/forgotten", [&](const std::shared_ptr<request>& r) {
      std::lock_guard<std::mutex> guard(kept_mutex);
      kept = r;
      return r->pending_detached();
    }, nullptr);
  }));
  scope->start();
  const auto sent = std::chrono::steady_clock::now();
  router::set("/forgotten");
  // The 15 s limit lies beyond the latest expected report. The lock is taken anew for each poll,
  // which lets the reporter add its entry in between.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> guard(reported->mutex);
    return !reported->seen.empty();
  }, 15s));
  {
    std::lock_guard<std::mutex> guard(reported->mutex);
    ASSERT_EQ(reported->seen.size(), 1u);
    EXPECT_EQ(reported->seen[0].first, "Request [SET /forgotten] has not completed in a long time");
    const auto after = reported->seen[0].second - sent;
    // A request is reported at the second sweep that finds it pending. With sweeps 5 s apart, one
    // sent 1 s after a sweep is first seen at 4 s and reported at 9 s. The upper bound allows 1 s
    // beyond the 10 s maximum.
    EXPECT_GE(after, 5s);
    EXPECT_LE(after, 11s);
  }
  EXPECT_EQ(scope.recorder->count(error, "Request [SET /forgotten] has not completed in a looooong time!\n"), 1u);
  std::lock_guard<std::mutex> guard(kept_mutex);
  kept->complete_success();  // reported, yet completed normally
  EXPECT_TRUE(kept->succeeded());
  scope->stop();
}

TEST(RouterSlow, StopGivesUpOnAnEndpointAfterFiveSecondsAndCancelsWhatBlocksIt) {
  router_scope scope;
  auto blocked = std::make_shared<test_endpoint>("blocked", [](test_endpoint& e) {
    // Returns pending without ever completing the request, so the endpoint stays occupied and
    // later requests in its queue have to wait.
    e.register_set("/block", [](const std::shared_ptr<request>& r) { return r->pending(); }, nullptr);
  });
  router::register_endpoint(blocked);
  scope->start();
  collector done;
  router::set("/block", done.callback());
  // Makes sure "/block" is active before the stop is issued; otherwise the stop request might not
  // find the endpoint occupied.
  ASSERT_TRUE(eventually([&] { return blocked->queue()->active_requests().size() == 1; }));
  const auto before = std::chrono::steady_clock::now();
  scope->stop();  // the stop request waits behind /block
  const auto took = std::chrono::steady_clock::now() - before;
  // stop() blocks its caller for the full 5000 ms wait before giving up; the upper bound leaves 4
  // s for the rest of the shutdown.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 9s);
  EXPECT_TRUE(scope.recorder->contains(warning, "WARNING: blocked did not transition to STOPPED in due time!\n"));
  // Cancelling still runs the sender's callback, so a caller waiting on a blocked request gets an
  // answer.
  ASSERT_TRUE(done.wait(1));
  EXPECT_EQ(done.completed()[0]->result_code(), Result::CANCELLED);
  // Polled because the endpoint had missed its deadline and may reach "stopped" only after stop()
  // has returned.
  EXPECT_TRUE(eventually([&] { return blocked->state_name() == "stopped"; }))
      << "the stop request, cancelled, still moves the endpoint";
}

}  // namespace
}  // namespace vexo::router::test
