#pragma once
// JobQueue: a named run loop with a fixed set of worker threads of its own, running from its
// construction. Any thread may enqueue; jobs run on the workers, up to workerCount at once, in
// the order of the policy. Stop and destruction never wait: workers finish the job in hand, leave
// and are deleted by the thread reaper; destruction cancels pending and running jobs.

#include <string>

#include "ostrel/util/IntrusiveList.h"
#include "ostrel/util/Mutex.h"
#include "ostrel/util/RunLoop.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

class JobQueue : public RunLoop {
 public:
  class State;

  // Starts workerCount workers, named name-0, name-1 ... (the bare name for a single worker, none
  // for an empty name), with the system's thread priority and a processor index (all-ones for
  // none); workerCallback, when not null, prepares each worker thread and must outlive them.
  // 87 for a workerCount of 0 or a null policy. A worker that cannot be started throws its
  // failure after the workers started before it are stopped.
  JobQueue(const std::string& name, RefCounted::SharedPtr<JobExecutionPolicy> policy,
           ui64 workerCount, i32 workerPriority = 0, ui32 workerAffinity = 0xFFFFFFFFu,
           WorkerInitializer* workerCallback = nullptr);
  // Stop (true, true).
  ~JobQueue() override;

  // Starts the workers that are missing (none on a queue that has them all).
  void Start() override;
  // The workers leave once they see the queue stopped; those parked while the queue is paused
  // leave too. Pending jobs stay for the next Start unless cancelPendingJobs completes them as
  // cancelled; cancelRunningJobs cancels the jobs in hand.
  void Stop(bool cancelRunningJobs, bool cancelPendingJobs) override;
  // True while the queue has workers, that is from Start until Stop.
  bool IsRunning() const override;

 private:
  RefCounted::SharedPtr<State> state;
};

// The queue's state with its workers; the queue and every worker hold a reference to it.
class JobQueue::State : public RunLoop::State {
 public:
  OSTREL_UTIL_DECLARE_HEAP(JobQueue::State, 256)

  class Worker;

  State(const std::string& name_, RefCounted::SharedPtr<JobExecutionPolicy> policy,
        ui64 workerCount_, i32 workerPriority_, ui32 workerAffinity_,
        WorkerInitializer* workerCallback_);

  const ui64 workerCount;
  const i32 workerPriority;
  const ui32 workerAffinity;
  WorkerInitializer* const workerCallback;
  // The workers of the current start, not owned: each deletes itself through the reaper.
  IntrusiveList<Worker> workers;
  // Guards workers and serialises Start, Stop and IsRunning; never taken before jobsMutex.
  Mutex workersMutex;
};

}  // namespace util
}  // namespace ostrel
