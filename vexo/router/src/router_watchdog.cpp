/*
 * Watched requests sit in two sets: add fills the current one, and each timer tick makes the other
 * set current and drains it. The lock covers both sets and the index, because ticks run on another
 * thread.
 */
#include "router_watchdog.h"

#include <utility>

#include "ostrel/util/TimeSpec.h"
#include "vexo/router/log.h"

namespace vexo::router {

router_watchdog::router_watchdog(report_function report, std::int64_t period_ms)
    : report_(std::move(report)), timer_(*this, std::string(), false) {
  timer_.Start(ostrel::util::TimeSpec::FromMilliseconds(period_ms), true);
}

router_watchdog::~router_watchdog() = default;

void router_watchdog::add(const std::shared_ptr<request>& request) {
  util::writer_lock_guard guard(lock_);
  buckets_[index_].insert(request);
}

void router_watchdog::remove(const std::shared_ptr<request>& request) {
  util::writer_lock_guard guard(lock_);
  // Sweeps since the add may have changed the index, so the request can be in either set; erasing
  // an absent one does nothing.
  buckets_[0].erase(request);
  buckets_[1].erase(request);
}

void router_watchdog::Alarm(ostrel::util::Timer&) {
  // Released after the lock: the last reference to a request may go with it.
  std::set<std::shared_ptr<request>> overdue;
  util::writer_lock_guard guard(lock_);
  index_ = (index_ + 1) % 2;
  // A request added at index 0 survives the sweep that moves to 1 and is taken by the next, back
  // at 0.
  overdue.swap(buckets_[index_]);
  for (const std::shared_ptr<request>& late : overdue) {
    const std::string described = late->to_string();
    VEXO_ROUTER_ERROR("Request %s has not completed in a looooong time!\n", described.c_str());
    if (report_) {
      report_({"router_watchdog", util::string_format("Request %s has not completed in a long time", described.c_str())});
    }
  }
  guard.unlock();
}

}  // namespace vexo::router
