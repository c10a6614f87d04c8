#pragma once
// Runs functions on the process-wide background queue one at a time, in the order they were
// posted, so that what they send reaches its receivers in that order. Any thread may post; post
// only takes a short lock and never waits for a job. A job that throws is logged and the next
// one runs. Held through a shared pointer: a queued drain keeps the object alive.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vexo::updates {

class ordered_background_jobs : public std::enable_shared_from_this<ordered_background_jobs> {
 public:
  using job = std::function<void()>;  // runs once

  // False (and the job dropped) when there is no background queue.
  bool post(job function);

 private:
  void _drain();

  std::mutex mutex_;
  std::deque<job> jobs_;
  bool draining_ = false;
};

}  // namespace vexo::updates
