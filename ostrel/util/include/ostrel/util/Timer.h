#pragma once
// Timer: calls its owner's Callback::Alarm after a delay, once or periodically. The system timer's
// callback does no user work: it borrows a queue from the process-wide pool "TimerJobQueuePool"
// and enqueues the alarm there as a Timer::Job. A non-re-entrant timer drops (with a warning) an
// alarm that falls due while its previous one is queued or running; re-entrant alarms may overlap.
// Threading: the owner's thread constructs, starts, stops, waits and destroys; alarms run on pool
// workers. Stop waits for a system callback in progress; destruction also cancels queued alarms
// and waits for a running one, so neither may be called from inside this timer's own Alarm.

#include <memory>
#include <string>

#include "ostrel/util/Heap.h"
#include "ostrel/util/IntrusiveList.h"
#include "ostrel/util/JobQueue.h"
#include "ostrel/util/JobQueuePool.h"
#include "ostrel/util/Mutex.h"
#include "ostrel/util/RefCounted.h"
#include "ostrel/util/RunLoop.h"
#include "ostrel/util/Singleton.h"
#include "ostrel/util/SpinLock.h"
#include "ostrel/util/TimeSpec.h"

namespace winsys {
class thread_pool_timer;
}

namespace ostrel {
namespace util {

class Timer {
 public:
  // Implemented by the timer's owner.
  class Callback {
   public:
    virtual ~Callback() = default;
    // Runs on a pool worker each time the timer fires; catches its own failures.
    virtual void Alarm(Timer& timer) = 0;
  };

  class Job;
  class JobQueuePool;

  // A disarmed timer; name appears in log messages only. Throws the system's error when the
  // system timer cannot be created.
  Timer(Callback& callback_, const std::string& name_, bool reentrant_);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer to fire after span, then every span when periodic, replacing the previous
  // schedule. Whole milliseconds count; spans beyond 32 bits of milliseconds are kept whole.
  // 87 for Infinite.
  void Start(const TimeSpec& span, bool periodic);
  // Disarms, waiting for a system callback in progress; queued or running alarms are untouched.
  void Stop();
  // True while armed: started and, when one-shot, not yet fired.
  bool IsRunning() const;
  // Waits (outside any lock) for the alarms queued or running now, cancelling them first when
  // cancel; true when all completed within timeout.
  bool WaitForCallbacks(const TimeSpec& timeout, bool cancel);

  // The system timer underneath, which records how it was last set.
  const winsys::thread_pool_timer& GetSystemTimer() const { return *timer; }

 private:
  // The system timer's callback, on the timer thread; context is the Timer.
  static void SystemCallback(void* context);
  // Hands one alarm to a pool queue, or drops it with a warning.
  void QueueJob();
  // A snapshot of jobs, each cancelled first when cancel.
  RunLoop::JobList GetJobs(bool cancel);

  Callback& callback;
  const std::string name;
  const bool reentrant;
  std::unique_ptr<winsys::thread_pool_timer> timer;
  // The alarms queued or running. Guarded by spinLock, which is only ever held for list work.
  IntrusiveList<Job> jobs;
  SpinLock spinLock;
};

// One alarm: runs Callback::Alarm on the pool queue it holds for its whole life.
class Timer::Job : public RunLoop::Job, public IntrusiveList<Timer::Job>::Node {
 public:
  OSTREL_UTIL_DECLARE_HEAP(Timer::Job, 256)

  Job(RefCounted::SharedPtr<util::JobQueue> jobQueue_, Timer& timer_);

  // Pending links the job into the timer's jobs, Completed unlinks it, before the base's step.
  void SetState(State state) override;
  // Calls the alarm unless a stop is requested.
  void Execute(const std::atomic<bool>& done) override;

 private:
  const RefCounted::SharedPtr<util::JobQueue> jobQueue;
  Timer& timer;
};

// The process-wide pool of the alarms: 1 to 100 queues of one normal-priority worker each, FIFO
// without a pending limit. Created on first use (under a mutex, as it starts threads), never
// destroyed.
class Timer::JobQueuePool : public util::JobQueuePool,
                            public Singleton<Timer::JobQueuePool, Mutex> {
 private:
  friend struct DefaultInstanceCreator<Timer::JobQueuePool>;
  JobQueuePool();
};

}  // namespace util
}  // namespace ostrel
