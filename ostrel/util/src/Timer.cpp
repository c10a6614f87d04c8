#include "ostrel/util/Timer.h"

#include <algorithm>
#include <limits>

#include "RunLoopInternal.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/LockGuard.h"
#include "ostrel/util/LoggerMgr.h"
#include "winsys/errors.h"
#include "winsys/thread_pool_timer.h"

namespace ostrel {
namespace util {

OSTREL_UTIL_IMPLEMENT_HEAP(Timer::Job)

Timer::JobQueuePool::JobQueuePool()
    : util::JobQueuePool(1, 100, "TimerJobQueuePool", detail::UnlimitedFifo(), 1, 0, 0xFFFFFFFFu,
                         nullptr) {}

Timer::Job::Job(RefCounted::SharedPtr<util::JobQueue> jobQueue_, Timer& timer_)
    : jobQueue(std::move(jobQueue_)),
      timer(timer_) {}

void Timer::Job::SetState(State state) {
  if (state == Pending) {
    LockGuard<SpinLock> guard(timer.spinLock);
    timer.jobs.push_back(this);
  } else if (state == Completed) {
    LockGuard<SpinLock> guard(timer.spinLock);
    timer.jobs.erase(this);
  }
  RunLoop::Job::SetState(state);
}

void Timer::Job::Execute(const std::atomic<bool>& done) {
  if (!IsStopRequested(done)) timer.callback.Alarm(timer);
}

Timer::Timer(Callback& callback_, const std::string& name_, bool reentrant_)
    : callback(callback_),
      name(name_),
      reentrant(reentrant_),
      timer(winsys::thread_pool_timer::create(&Timer::SystemCallback, this)) {
  if (!timer) OSTREL_UTIL_THROW_ERROR_CODE(OSTREL_UTIL_OS_ERROR_CODE);
}

Timer::~Timer() {
  Stop();
  RunLoop::WaitForJobList(GetJobs(true), TimeSpec::Infinite);
  timer.reset();
  LockGuard<SpinLock> guard(spinLock);
  jobs.clear();
}

void Timer::Start(const TimeSpec& span, bool periodic) {
  if (span.IsInfinite()) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  // A relative system time in 100-nanosecond units; the product is kept within 64 bits.
  constexpr i64 TICKS_PER_MILLISECOND = 10000;
  const i64 milliseconds =
      std::min(span.ToMilliseconds(), std::numeric_limits<i64>::max() / TICKS_PER_MILLISECOND);
  const i64 dueTime = -(milliseconds * TICKS_PER_MILLISECOND);
  const ui64 period = periodic ? static_cast<ui64>(span.ToMilliseconds()) : 0;
  // A one-shot timer is retired by the system timer as it fires, so a re-arm made meanwhile on
  // another thread (a scheduler's alarm) is never undone by the callback.
  timer->set(dueTime, period, 0);
}

void Timer::Stop() {
  timer->disarm();
  timer->wait_for_callbacks();
}

bool Timer::IsRunning() const { return timer->is_set(); }

bool Timer::WaitForCallbacks(const TimeSpec& timeout, bool cancel) {
  return RunLoop::WaitForJobList(GetJobs(cancel), timeout);
}

RunLoop::JobList Timer::GetJobs(bool cancel) {
  RunLoop::JobList snapshot;
  LockGuard<SpinLock> guard(spinLock);
  // A linked job is held by its run loop, so taking a reference here is safe.
  jobs.for_each([&](Job* job) {
    if (cancel) job->Cancel();
    snapshot.emplace_back(job);
    return true;
  });
  return snapshot;
}

void Timer::SystemCallback(void* context) { static_cast<Timer*>(context)->QueueJob(); }

void Timer::QueueJob() {
  // The system timer runs one callback of a timer at a time, so nothing else queues an alarm of
  // this timer between this test and the enqueue below; a finishing alarm only empties the list.
  if (!reentrant) {
    LockGuard<SpinLock> guard(spinLock);
    const bool busy = !jobs.empty();
    guard.Release();
    if (busy) {
      OSTREL_UTIL_LOG_WARNING(OSTREL_UTIL_SUBSYSTEM,
                              "Supressing non re-entrant Alarm call in '%s'.\n", name.c_str());
      return;
    }
  }
  try {
    RefCounted::SharedPtr<util::JobQueue> jobQueue =
        JobQueuePool::Instance().GetJobQueue(0, TimeSpec::FromMilliseconds(100));
    if (!jobQueue) {
      OSTREL_UTIL_LOG_WARNING(OSTREL_UTIL_SUBSYSTEM,
                              "Unable to acquire a '%s' worker, skipping Alarm call.\n",
                              name.c_str());
      return;
    }
    // Enqueueing resets the job to Pending, which links it into jobs.
    jobQueue->EnqJob(RefCounted::SharedPtr<RunLoop::Job>(new Job(jobQueue, *this)), false,
                     TimeSpec::Infinite);
  }
  OSTREL_UTIL_CATCH_AND_LOG
}

}  // namespace util
}  // namespace ostrel
