#include "callback_queue.h"

#include <utility>

#include "ostrel/util/SpinRWLock.h"

namespace vexo::router {

namespace {

using ostrel::util::LockGuard;
using ostrel::util::SpinRWLock;

// The process-wide queue: held by the routers, reached weakly by completions.
SpinRWLock slot_lock;
std::weak_ptr<callback_queue> slot;
std::mutex acquire_mutex;

// The tracker of the queue whose callback the calling thread runs now.
thread_local const void* running_on = nullptr;

}  // namespace

std::shared_ptr<callback_queue> callback_queue::acquire(std::int32_t worker_count) {
  std::lock_guard<std::mutex> serialise(acquire_mutex);
  {
    LockGuard<SpinRWLock> guard(slot_lock, true);
    if (std::shared_ptr<callback_queue> existing = slot.lock()) return existing;
  }
  auto made = std::make_shared<callback_queue>(worker_count);
  LockGuard<SpinRWLock> guard(slot_lock, false);
  slot = made;
  return made;
}

bool callback_queue::post(std::function<void()> job) {
  std::shared_ptr<callback_queue> queue;
  {
    LockGuard<SpinRWLock> guard(slot_lock, true);
    queue = slot.lock();
  }
  return queue && queue->_enqueue(std::move(job));
}

callback_queue::callback_queue(std::int32_t worker_count) : queue_("router callback", worker_count) {}

callback_queue::~callback_queue() {
  const std::int64_t own = running_on == tracker_.get() ? 1 : 0;
  tracker_->draining.store(true);
  std::unique_lock<std::mutex> lock(tracker_->mutex);
  tracker_->idle.wait(lock, [this, own] { return tracker_->outstanding.load() <= own; });
}

bool callback_queue::_enqueue(std::function<void()> job) {
  tracker_->outstanding.fetch_add(1);
  const bool queued = queue_.enqueue([counted = tracker_, job = std::move(job)] {
    struct finish {
      tracker* counted;
      ~finish() {
        running_on = nullptr;
        counted->finished();
      }
    } finishing{counted.get()};
    running_on = counted.get();
    job();
  });
  if (!queued) tracker_->finished();
  return queued;
}

void callback_queue::tracker::finished() {
  outstanding.fetch_sub(1);
  if (draining.load()) {
    std::lock_guard<std::mutex> guard(mutex);
    idle.notify_all();
  }
}

}  // namespace vexo::router
