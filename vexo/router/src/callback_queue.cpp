/*
 * Runs completion callbacks on one shared worker queue that lives as long as some owner holds it.
 * acquire returns the existing queue or makes one, and post reaches it through a weak pointer. A
 * tracker shared with the jobs counts those outstanding, and the destructor waits on that count.
 */
#include "callback_queue.h"

#include <utility>

#include "ostrel/util/SpinRWLock.h"

namespace vexo::router {

namespace {

using ostrel::util::LockGuard;
using ostrel::util::SpinRWLock;

// The process-wide queue: held by the routers, reached weakly by completions. Never destroyed:
// a router that the process deletes at exit may still complete requests.
struct process_slot {
  SpinRWLock lock;
  std::weak_ptr<callback_queue> queue;
  std::mutex acquire_mutex;
};

process_slot& slot() {
  static process_slot* const the_slot = new process_slot();
  return *the_slot;
}

// The tracker of the queue whose callback the calling thread runs now.
thread_local const void* running_on = nullptr;

}  // namespace

std::shared_ptr<callback_queue> callback_queue::acquire(std::int32_t worker_count) {
  process_slot& process = slot();
  // Held over lookup and making, so that two simultaneous callers cannot each make a queue.
  std::lock_guard<std::mutex> serialise(process.acquire_mutex);
  {
    LockGuard<SpinRWLock> guard(process.lock, true);
    if (std::shared_ptr<callback_queue> existing = process.queue.lock()) return existing;
  }
  auto made = std::make_shared<callback_queue>(worker_count);
  LockGuard<SpinRWLock> guard(process.lock, false);
  process.queue = made;
  return made;
}

bool callback_queue::post(std::function<void()> job) {
  process_slot& process = slot();
  std::shared_ptr<callback_queue> queue;
  {
    LockGuard<SpinRWLock> guard(process.lock, true);
    queue = process.queue.lock();
  }
  return queue && queue->_enqueue(std::move(job));
}

callback_queue::callback_queue(std::int32_t worker_count) : queue_("router callback", worker_count) {}

callback_queue::~callback_queue() {
  // A callback that drops the last owner gets here on its own worker while still counted: it waits
  // for 1 outstanding, because 0 would never come.
  const std::int64_t own = running_on == tracker_.get() ? 1 : 0;
  tracker_->draining.store(true);
  std::unique_lock<std::mutex> lock(tracker_->mutex);
  tracker_->idle.wait(lock, [this, own] { return tracker_->outstanding.load() <= own; });
}

bool callback_queue::_enqueue(std::function<void()> job) {
  // Counted before the enqueue, since a worker may finish the job before enqueue returns.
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
  // Decrements before reading draining, while the destructor sets draining before reading the
  // count, so at least one side notices the other.
  outstanding.fetch_sub(1);
  if (draining.load()) {
    std::lock_guard<std::mutex> guard(mutex);
    idle.notify_all();
  }
}

}  // namespace vexo::router
