#pragma once
// Notices requests that a handler left pending and that stay open for long: each sweep (every
// period, 5 s in the router) reports once, as an Error line and a report, the requests watched
// since before the previous sweep, then forgets them; so a request is reported between one and
// two periods after it became pending. It only reports, never completes.
// add and remove may be called from any thread; sweeps run on the timer pool; the destructor
// stops the timer (waiting for a sweep in progress) and releases the watched requests.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include "ostrel/util/Timer.h"
#include "vexo/router/reporter.h"
#include "vexo/router/request.h"
#include "vexo/util/rw_lock.h"
#include "vexo/util/rw_lock_guard.h"

namespace vexo::router {

class router_watchdog : public ostrel::util::Timer::Callback {
 public:
  using report_function = std::function<void(const watchdog_report& report)>;  // many times

  static constexpr std::int64_t default_period_ms = 5000;

  router_watchdog(report_function report, std::int64_t period_ms = default_period_ms);
  ~router_watchdog() override;
  router_watchdog(const router_watchdog&) = delete;
  router_watchdog& operator=(const router_watchdog&) = delete;

  void add(const std::shared_ptr<request>& request);
  void remove(const std::shared_ptr<request>& request);
  // The sweep.
  void Alarm(ostrel::util::Timer& timer) override;

 private:
  const report_function report_;
  util::rw_lock lock_;
  std::set<std::shared_ptr<request>> buckets_[2];
  std::int32_t index_ = 0;
  // Last, so that it stops before the buckets go.
  ostrel::util::Timer timer_;
};

}  // namespace vexo::router
