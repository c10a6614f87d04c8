#pragma once
// The process-wide queue "router callback" on which every completion callback runs. The first
// router makes it (with its worker count) and every router holds it; it goes with the last
// router, after running every callback it was given, so that no completion is lost at shutdown.
// post may be called from any thread at any time.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "vexo/util/dp_queue.h"

namespace vexo::router {

class callback_queue {
 public:
  // The process-wide queue; made with worker_count workers (0 or less: the larger of 8 and the
  // processors) when none exists.
  static std::shared_ptr<callback_queue> acquire(std::int32_t worker_count);
  // Runs job on the process-wide queue; false when there is none.
  static bool post(std::function<void()> job);

  explicit callback_queue(std::int32_t worker_count);
  // Waits for the callbacks queued or running (but the one that destroys the queue).
  ~callback_queue();
  callback_queue(const callback_queue&) = delete;
  callback_queue& operator=(const callback_queue&) = delete;

 private:
  // Counts the callbacks given and not yet run; shared with them, so that a callback that
  // destroys the queue can still count itself out.
  struct tracker {
    std::atomic<std::int64_t> outstanding{0};
    std::atomic<bool> draining{false};
    std::mutex mutex;
    std::condition_variable idle;

    void finished();
  };

  bool _enqueue(std::function<void()> job);

  const std::shared_ptr<tracker> tracker_ = std::make_shared<tracker>();
  util::dp_queue queue_;
};

}  // namespace vexo::router
