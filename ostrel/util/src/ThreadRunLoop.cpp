// The run loop that runs its jobs on the thread that calls Start.

#include "ostrel/util/ThreadRunLoop.h"

#include "RunLoopInternal.h"

namespace ostrel {
namespace util {

ThreadRunLoop::ThreadRunLoop(const std::string& name,
                             RefCounted::SharedPtr<JobExecutionPolicy> policy)
    : RunLoop(RefCounted::SharedPtr<State>(new State(name, std::move(policy)))) {}

void ThreadRunLoop::Start() {
  // The runner holds the state, not the run loop.
  const RefCounted::SharedPtr<State> runnerState = state;
  runnerState->done.exchange(false);
  detail::ServeJobs(*runnerState, [&](Job& job) { return runnerState->RunJobAndTakeNext(job); });
}

void ThreadRunLoop::Stop(bool cancelRunningJobs, bool cancelPendingJobs) {
  state->done.exchange(true);
  state->StopJobs(cancelRunningJobs, cancelPendingJobs, [this] { state->jobsNotEmpty.Signal(); });
}

bool ThreadRunLoop::IsRunning() const { return !state->done.load(); }

}  // namespace util
}  // namespace ostrel
