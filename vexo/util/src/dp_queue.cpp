/*
 * Runs functions on a named pool of workers, without delay or after one. Each function is wrapped
 * in a dp_queue_job; enqueue hands it to the JobQueue, and enqueue_after to a scheduler that
 * targets the same queue. One background queue is shared by the process, and its static calls go
 * through the free functions, which log and return false when there is no queue.
 */
#include "vexo/util/dp_queue.h"

#include <algorithm>
#include <mutex>

#include "dp_queue_job.h"
#include "log.h"
#include "ostrel/util/JobQueue.h"
#include "ostrel/util/RunLoopScheduler.h"
#include "ostrel/util/SystemInfo.h"
#include "ostrel/util/TimeSpec.h"

namespace vexo::util {

namespace {

using ostrel::util::JobQueue;
using ostrel::util::RefCounted;
using ostrel::util::RunLoop;
using ostrel::util::TimeSpec;

// Zero or a negative count means one worker per CPU but at least 8: 4 CPUs give 8 workers, 16 give
// 16.
std::uint64_t effective_worker_count(std::int32_t worker_count) {
  if (worker_count > 0) return static_cast<std::uint64_t>(worker_count);
  return std::max<std::uint64_t>(8, ostrel::util::SystemInfo::Instance().GetCpuCount());
}

// The process-wide "background" queue; the mutex makes copying it safe against its release.
std::mutex background_mutex;
std::shared_ptr<dp_queue> background;

}  // namespace

class dp_queue::impl {
 public:
  impl(const std::string& name_, std::int32_t worker_count)
      : name(name_),
        workers(effective_worker_count(worker_count)),
        queue(new JobQueue(name, RefCounted::SharedPtr<RunLoop::JobExecutionPolicy>(
                                     new RunLoop::FIFOJobExecutionPolicy(SIZE_MAX)),
                           workers)),
        scheduler(new ostrel::util::RunLoopScheduler()) {}

  ~impl() {
    // Delayed jobs first, as they target the queue; then the jobs not yet started.
    scheduler.reset();
    queue->Stop(true, true);
    RunLoop::JobList running;
    queue->GetRunningJobs(running);
    // A job that releases the last reference to its own queue would wait for itself.
    running.remove_if([](const RefCounted::SharedPtr<RunLoop::Job>& job) {
      // Compared by address. A thread outside any job gets null here, so nothing is removed and it
      // waits for every running job.
      return job.Get() == dp_queue_job::running();
    });
    // There is no time limit, so a job that never returns blocks the destructor for ever.
    RunLoop::WaitForJobList(running, TimeSpec::Infinite);
  }

  // Members are initialised in declaration order, and the queue is built from name and workers, so
  // both must stay above it.
  const std::string name;
  const std::uint64_t workers;
  const RefCounted::SharedPtr<JobQueue> queue;
  std::unique_ptr<ostrel::util::RunLoopScheduler> scheduler;
};

dp_queue::dp_queue(const std::string& name, std::int32_t worker_count)
    : impl_(std::make_unique<impl>(name, worker_count)) {}

dp_queue::~dp_queue() = default;

bool dp_queue::enqueue(function job) {
  return impl_->queue->EnqJob(RefCounted::SharedPtr<RunLoop::Job>(new dp_queue_job(std::move(job))),
                              false, TimeSpec::Zero);
}

bool dp_queue::enqueue_after(std::int64_t delay_us, function job) {
  const TimeSpec delay = TimeSpec::FromMicroseconds(delay_us);
  impl_->scheduler->ScheduleRunLoopJob(
      RefCounted::SharedPtr<RunLoop::Job>(new dp_queue_job(std::move(job))), delay, *impl_->queue);
  // True says only that the scheduler was given the job, not that it has run.
  return true;
}

const std::string& dp_queue::name() const { return impl_->name; }

std::uint64_t dp_queue::worker_count() const {
  return impl_->workers;
}

// Does nothing while a background queue exists; after destroy_background it makes a new one.
void dp_queue::create_background() {
  std::lock_guard<std::mutex> guard(background_mutex);
  if (!background) background = std::make_shared<dp_queue>("background", 0);
}

void dp_queue::destroy_background() {
  // Destroying the queue waits for its running jobs. Under the lock, a job calling
  // enqueue_background would wait for the mutex while this thread waited for the job.
  std::shared_ptr<dp_queue> released;
  {
    std::lock_guard<std::mutex> guard(background_mutex);
    released.swap(background);
  }
  // The queue (when this was its last reference) goes here, outside the lock.
}

// The returned copy keeps the queue alive, even past destroy_background, until its holder lets go.
// Null when no background queue is installed.
std::shared_ptr<dp_queue> dp_queue::get_background() {
  std::lock_guard<std::mutex> guard(background_mutex);
  return background;
}

bool dp_queue::enqueue_background(function job) {
  return util::enqueue(get_background(), std::move(job));
}

bool dp_queue::enqueue_background_after(std::int64_t delay_us, function job) {
  return util::enqueue_after(get_background(), delay_us, std::move(job));
}

bool enqueue(std::shared_ptr<dp_queue> queue, dp_queue::function job) {
  if (!queue) {
    VEXO_UTIL_LOG_ERROR("dispatch: no queue to run the job on\n");
    return false;
  }
  return queue->enqueue(std::move(job));
}

bool enqueue_after(std::shared_ptr<dp_queue> queue, std::int64_t delay_us, dp_queue::function job) {
  if (!queue) {
    VEXO_UTIL_LOG_ERROR("dispatch: no queue to run the job on\n");
    return false;
  }
  return queue->enqueue_after(delay_us, std::move(job));
}

}  // namespace vexo::util
