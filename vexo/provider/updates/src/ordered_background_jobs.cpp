/*
 * Runs posted jobs one after another in posting order: post appends to a shared list under the
 * mutex and enqueues a drain when none is running, and the drain takes jobs until the list is
 * empty.
 */
#include "vexo/updates/ordered_background_jobs.h"

#include <exception>
#include <utility>

#include "log.h"
#include "vexo/util/dp_queue.h"

namespace vexo::updates {

bool ordered_background_jobs::post(job function) {
  std::lock_guard<std::mutex> guard(mutex_);
  jobs_.push_back(std::move(function));
  if (draining_) return true;
  // One drain at a time keeps the order even though the queue has several workers.
  auto self = shared_from_this();
  if (!util::dp_queue::enqueue_background([self] { self->_drain(); })) {
    jobs_.clear();
    return false;
  }
  // Set after enqueueing but still under the mutex, which the new drain needs before it can look
  // at the list.
  draining_ = true;
  return true;
}

void ordered_background_jobs::_drain() {
  for (;;) {
    job next;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (jobs_.empty()) {
        draining_ = false;
        return;
      }
      next = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the mutex, so a job may itself post.
    try {
      next();
    } catch (const std::exception& error) {
      VEXO_UPDATES_LOG_ERROR("background job failed: %s\n", error.what());
    }
  }
}

}  // namespace vexo::updates
