/*
 * Lends job queues out by reference count and takes each back when its last reference goes.
 * GetJobQueue moves a queue from the available to the borrowed list and wraps it in a shared
 * pointer, whose last release runs DeleteSelf and so ReleaseJobQueue, which moves it back. The
 * mutex guards both lists and the name counter. The calls on jobs copy references to the lent
 * queues under the mutex, then work on them after it is let go.
 */
#include "ostrel/util/JobQueuePool.h"

#include "RunLoopInternal.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/LockGuard.h"
#include "ostrel/util/StringUtils.h"
#include "winsys/errors.h"

namespace ostrel {
namespace util {

OSTREL_UTIL_IMPLEMENT_HEAP(JobQueuePool::JobQueue)

JobQueuePool::JobQueue::JobQueue(const std::string& name,
                                 RefCounted::SharedPtr<RunLoop::JobExecutionPolicy> policy,
                                 ui64 workerCount, i32 workerPriority, ui32 workerAffinity,
                                 RunLoop::WorkerInitializer* workerCallback,
                                 JobQueuePool& jobQueuePool_)
    : RefCounted(),
      util::JobQueue(name, std::move(policy), workerCount, workerPriority, workerAffinity,
                     workerCallback),
      jobQueuePool(jobQueuePool_) {}

// Stands in for the usual deletion at the last release, so that the worker threads live on for the
// next borrower.
void JobQueuePool::JobQueue::DeleteSelf() { jobQueuePool.ReleaseJobQueue(this); }

JobQueuePool::JobQueuePool(ui64 minJobQueues_, ui64 maxJobQueues_, const std::string& name_,
                           RefCounted::SharedPtr<RunLoop::JobExecutionPolicy> jobExecutionPolicy_,
                           ui64 workerCount_, i32 workerPriority_, ui32 workerAffinity_,
                           RunLoop::WorkerInitializer* workerCallback_)
    : minJobQueues(minJobQueues_),
      maxJobQueues(maxJobQueues_),
      name(name_),
      jobExecutionPolicy(std::move(jobExecutionPolicy_)),
      workerCount(workerCount_),
      workerPriority(workerPriority_),
      workerAffinity(workerAffinity_),
      workerCallback(workerCallback_) {
  if (minJobQueues == 0 || maxJobQueues < minJobQueues) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  }
  LockGuard<Mutex> guard(mutex);
  try {
    for (ui64 i = 0; i < minJobQueues; ++i) availableJobQueues.push_back(CreateJobQueue());
  } catch (...) {
    // The destructor does not run when the constructor throws, so the queues made so far are
    // deleted here.
    availableJobQueues.clear([](JobQueue* jobQueue) { delete jobQueue; });
    throw;
  }
}

JobQueuePool::~JobQueuePool() {
  LockGuard<Mutex> guard(mutex);
  const auto remove = [](JobQueue* jobQueue) { delete jobQueue; };
  availableJobQueues.clear(remove);
  borrowedJobQueues.clear(remove);
}

// The caller holds the mutex, which guards idPool. A pool named "io" names its queues "io-N", and
// the N of a deleted queue is not used again; an unnamed pool leaves its queues unnamed.
JobQueuePool::JobQueue* JobQueuePool::CreateJobQueue() {
  const std::string queueName =
      name.empty() ? std::string() : FormatString("%s-%zu", name.c_str(),
                                                  static_cast<std::size_t>(++idPool));
  return new JobQueue(queueName, jobExecutionPolicy, workerCount, workerPriority, workerAffinity,
                      workerCallback, *this);
}

// Tries once and then up to retries times more: with retries 3, four tries and three sleeps before
// it gives null.
RefCounted::SharedPtr<util::JobQueue> JobQueuePool::GetJobQueue(ui64 retries,
                                                                const TimeSpec& timeSpec) {
  for (;;) {
    JobQueue* jobQueue = nullptr;
    {
      LockGuard<Mutex> guard(mutex);
      if (!availableJobQueues.empty()) {
        jobQueue = availableJobQueues.pop_front();
      } else if (borrowedJobQueues.size() < maxJobQueues) {
        jobQueue = CreateJobQueue();
      }
      if (jobQueue != nullptr) borrowedJobQueues.push_back(jobQueue);
    }
    // The queue's count goes from 0 to 1 here; its last release brings it back.
    if (jobQueue != nullptr) return RefCounted::SharedPtr<util::JobQueue>(jobQueue);
    if (retries == 0) return nullptr;
    // The mutex is free during the sleep; otherwise no borrower could return a queue.
    Sleep(timeSpec);
    --retries;
  }
}

void JobQueuePool::ReleaseJobQueue(JobQueue* jobQueue) {
  if (jobQueue == nullptr) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  LockGuard<Mutex> guard(mutex);
  borrowedJobQueues.erase(jobQueue);
  availableJobQueues.push_front(jobQueue);
  // Surplus queues go only once nothing is lent. With minJobQueues 2 and five queues lent, the
  // first four returns just fill the list; the fifth deletes three from the back, those returned
  // longest ago.
  if (!borrowedJobQueues.empty()) return;
  // The queue being returned sits at the front and minJobQueues >= 1, so it is never deleted
  // here, even though this may run on its own worker.
  while (availableJobQueues.size() > minJobQueues) {
    JobQueue* surplus = availableJobQueues.back();
    availableJobQueues.erase(surplus);
    delete surplus;
  }
  idle.SignalAll();
}

std::vector<RefCounted::SharedPtr<util::JobQueue>> JobQueuePool::LentJobQueues() {
  std::vector<RefCounted::SharedPtr<util::JobQueue>> lent;
  LockGuard<Mutex> guard(mutex);
  // Room is made first, so that adding a pointer below cannot fail for lack of memory and leave a
  // counted reference behind.
  lent.reserve(borrowedJobQueues.size());
  borrowedJobQueues.for_each([&lent](JobQueue* jobQueue) {
    // A count of 0 means the queue is being lent or returned right now: it holds no jobs of a
    // borrower then, and reviving it would return it twice.
    if (jobQueue->GetReferences()->TryAddSharedRef()) {
      lent.emplace_back(jobQueue);
      jobQueue->Release();  // the pointer above holds the reference taken by TryAddSharedRef
    }
    return true;
  });
  return lent;
}

void JobQueuePool::GetJobs(const RunLoop::EqualityTest& equalityTest, RunLoop::JobList& jobs) {
  for (const auto& jobQueue : LentJobQueues()) jobQueue->GetJobs(equalityTest, jobs);
}

// Waits for the matching jobs found at the call; jobs added later are not waited for.
bool JobQueuePool::WaitForJobs(const RunLoop::EqualityTest& equalityTest,
                               const TimeSpec& timeSpec) {
  RunLoop::JobList jobs;
  GetJobs(equalityTest, jobs);
  return RunLoop::WaitForJobList(jobs, timeSpec);
}

void JobQueuePool::CancelJobs(const RunLoop::EqualityTest& equalityTest) {
  for (const auto& jobQueue : LentJobQueues()) jobQueue->CancelJobs(equalityTest);
}

bool JobQueuePool::WaitForIdle(const TimeSpec& timeSpec) {
  LockGuard<Mutex> guard(mutex);
  const detail::Deadline deadline(timeSpec);
  // Checked again after each wake-up, since another thread may have borrowed a queue by then. The
  // time left shrinks with each round, and a zero timeSpec just reports the present state.
  while (!borrowedJobQueues.empty()) {
    const TimeSpec left = deadline.Left();
    if (!(left > TimeSpec::Zero)) break;
    idle.Wait(left);
  }
  return borrowedJobQueues.empty();
}

bool JobQueuePool::IsIdle() {
  LockGuard<Mutex> guard(mutex);
  return borrowedJobQueues.empty();
}

}  // namespace util
}  // namespace ostrel
