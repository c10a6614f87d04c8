#pragma once
// JobQueuePool: lends job queues on demand. A borrower puts jobs on its queue and drops its
// reference; when the last reference goes the queue returns to the pool with its workers running
// and is lent again later. The pool grows up to its maximum while none is free and trims back to
// its minimum once every lent queue is back.
// Threading: any thread may borrow and drop queues and call every operation; one mutex guards
// both lists. A queue may return itself while its own jobsMutex is held (a job that holds its
// queue finishing on that queue's worker), so the pool never locks a queue's jobsMutex while it
// holds its mutex: queries visit the lent queues outside it. Destruction deletes every queue.

#include <atomic>
#include <string>
#include <vector>

#include "ostrel/util/Condition.h"
#include "ostrel/util/Heap.h"
#include "ostrel/util/IntrusiveList.h"
#include "ostrel/util/JobQueue.h"
#include "ostrel/util/Mutex.h"
#include "ostrel/util/RefCounted.h"
#include "ostrel/util/RunLoop.h"
#include "ostrel/util/TimeSpec.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

class JobQueuePool {
 public:
  class JobQueue;

  // Creates minJobQueues running queues at once. Queues are named "%s-%zu" of name and a number
  // counted from 1 and never reused (unnamed for an empty name); the other arguments are handed
  // to every queue, the policy object shared by all. 87 for minJobQueues 0 or maxJobQueues below
  // it; a queue that cannot be created throws its failure.
  JobQueuePool(ui64 minJobQueues, ui64 maxJobQueues, const std::string& name,
               RefCounted::SharedPtr<RunLoop::JobExecutionPolicy> jobExecutionPolicy,
               ui64 workerCount, i32 workerPriority, ui32 workerAffinity,
               RunLoop::WorkerInitializer* workerCallback);
  // Deletes every queue, lent ones too: borrowers give theirs back first.
  virtual ~JobQueuePool();
  JobQueuePool(const JobQueuePool&) = delete;
  JobQueuePool& operator=(const JobQueuePool&) = delete;

  // The most recently returned free queue, else a new one while fewer than maxJobQueues exist;
  // null when every queue is lent, after retries further attempts timeSpec apart (retries 0: one
  // attempt, no wait). Sleeps without the mutex; Infinite with retries throws 87 on the first
  // sleep. A queue that cannot be created throws its failure and leaves the pool unchanged.
  RefCounted::SharedPtr<util::JobQueue> GetJobQueue(ui64 retries, const TimeSpec& timeSpec);
  // Takes a queue back (called by its DeleteSelf, not by borrowers). 87 for null.
  void ReleaseJobQueue(JobQueue* jobQueue);

  // The lent queues' matching jobs, queue by queue in lending order; free queues are not
  // visited.
  void GetJobs(const RunLoop::EqualityTest& equalityTest, RunLoop::JobList& jobs);
  // True when every matching job of the lent queues completed within timeSpec.
  bool WaitForJobs(const RunLoop::EqualityTest& equalityTest, const TimeSpec& timeSpec);
  void CancelJobs(const RunLoop::EqualityTest& equalityTest);
  // True once no queue is lent, false when timeSpec (monotonic) ran out first.
  bool WaitForIdle(const TimeSpec& timeSpec);
  bool IsIdle();

 private:
  // Under mutex: a new queue, not yet in a list.
  JobQueue* CreateJobQueue();
  // The lent queues whose borrowers still hold them, each with a reference of its own, taken
  // under mutex; a queue on its way back is left out.
  std::vector<RefCounted::SharedPtr<util::JobQueue>> LentJobQueues();

  const ui64 minJobQueues;
  const ui64 maxJobQueues;
  const std::string name;
  const RefCounted::SharedPtr<RunLoop::JobExecutionPolicy> jobExecutionPolicy;
  const ui64 workerCount;
  const i32 workerPriority;
  const ui32 workerAffinity;
  RunLoop::WorkerInitializer* const workerCallback;
  IntrusiveList<JobQueue> availableJobQueues;  // owning; the most recently returned first
  IntrusiveList<JobQueue> borrowedJobQueues;   // owning; in lending order
  std::atomic<ui64> idPool{0};
  Mutex mutex;
  Condition idle{mutex};
};

// A pool's queue: dropping its last reference returns it to the pool instead of deleting it.
// Only the pool deletes it.
class JobQueuePool::JobQueue : public IntrusiveList<JobQueuePool::JobQueue>::Node,
                               public util::JobQueue {
 public:
  OSTREL_UTIL_DECLARE_HEAP(JobQueuePool::JobQueue, 256)

  JobQueue(const std::string& name, RefCounted::SharedPtr<RunLoop::JobExecutionPolicy> policy,
           ui64 workerCount, i32 workerPriority, ui32 workerAffinity,
           RunLoop::WorkerInitializer* workerCallback, JobQueuePool& jobQueuePool_);

  // Returns the queue to its pool.
  void DeleteSelf() override;

 private:
  JobQueuePool& jobQueuePool;
};

}  // namespace util
}  // namespace ostrel
