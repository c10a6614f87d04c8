// The run loop with worker threads of its own.

#include "ostrel/util/JobQueue.h"

#include <utility>

#include "RunLoopInternal.h"
#include "ostrel/util/LockGuard.h"
#include "ostrel/util/Thread.h"

namespace ostrel {
namespace util {

// One worker thread; it holds the state, never the queue.
class JobQueue::State::Worker : public Thread, public IntrusiveList<Worker>::Node {
 public:
  Worker(const std::string& name, RefCounted::SharedPtr<JobQueue::State> state_)
      : Thread(name), state(std::move(state_)) {}

  void Run() override {
    detail::RunWorker(*this, *state, [this](Job& job) { return state->RunJobAndTakeNext(job); });
  }

 private:
  const RefCounted::SharedPtr<JobQueue::State> state;
};

OSTREL_UTIL_IMPLEMENT_HEAP(JobQueue::State)

JobQueue::State::State(const std::string& name_, RefCounted::SharedPtr<JobExecutionPolicy> policy,
                       ui64 workerCount_, i32 workerPriority_, ui32 workerAffinity_,
                       WorkerInitializer* workerCallback_)
    : RunLoop::State(name_, std::move(policy)),
      workerCount(workerCount_),
      workerPriority(workerPriority_),
      workerAffinity(workerAffinity_),
      workerCallback(workerCallback_) {}

JobQueue::JobQueue(const std::string& name, RefCounted::SharedPtr<JobExecutionPolicy> policy,
                   ui64 workerCount, i32 workerPriority, ui32 workerAffinity,
                   WorkerInitializer* workerCallback)
    : RunLoop(RefCounted::SharedPtr<RunLoop::State>(new State(
          name, std::move(policy), workerCount, workerPriority, workerAffinity, workerCallback))),
      state(static_cast<State*>(RunLoop::state.Get())) {
  if (workerCount == 0) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  try {
    Start();
  } catch (...) {
    // No queue owns the workers started so far: they are sent away before the failure leaves.
    Stop(true, true);
    throw;
  }
}

JobQueue::~JobQueue() { Stop(true, true); }

void JobQueue::Start() {
  LockGuard<Mutex> guard(state->workersMutex);
  state->done.exchange(false);
  detail::AddMissingWorkers<State::Worker>(state);
}

void JobQueue::Stop(bool cancelRunningJobs, bool cancelPendingJobs) {
  // The workers lock is let go before the jobs lock is taken (the jobs lock is held while
  // IsRunning takes it).
  detail::DismissWorkers(*state);
  state->StopJobs(cancelRunningJobs, cancelPendingJobs,
                  [this] { state->jobsNotEmpty.SignalAll(); });
}

bool JobQueue::IsRunning() const { return detail::CountWorkers(*state) != 0; }

}  // namespace util
}  // namespace ostrel
