#pragma once
// What the run loops, the job queue and the pipeline share in their implementation: the queue
// operations on a state of the run loop's shape, the waits for jobs, the worker threads of a job
// queue or pipeline, the recording of failures that job hooks let escape, and the policy of the
// library's own queues. Private to the library's sources.
//
// A state of the run loop's shape (RunLoop::State, Pipeline::State) has jobExecutionPolicy, done,
// pendingJobs, runningJobs, stats, jobsMutex, jobsNotEmpty, idle, paused and notPaused, with the
// meanings of RunLoop::State. The operations below that lock take its jobsMutex themselves; a
// cancel is the member that cancels one job of that state (RunLoop::Job::Cancel,
// Pipeline::Job::CancelPassage).

#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "ostrel/util/Exception.h"
#include "ostrel/util/LockGuard.h"
#include "ostrel/util/LoggerMgr.h"
#include "ostrel/util/Mutex.h"
#include "ostrel/util/RunLoop.h"
#include "ostrel/util/StringUtils.h"
#include "ostrel/util/Thread.h"
#include "ostrel/util/ThreadReaper.h"
#include "ostrel/util/TimeSpec.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {
namespace detail {

// ---- Policies ----

// First in, first out without a limit on pending jobs: the policy of the library's own queues.
inline RunLoop::JobExecutionPolicy::SharedPtr UnlimitedFifo() {
  return RunLoop::JobExecutionPolicy::SharedPtr(
      new RunLoop::FIFOJobExecutionPolicy(std::numeric_limits<std::size_t>::max()));
}

// ---- Failures ----

// Called inside a catch handler: the exception being handled as an Exception (an Exception as it
// is, a standard exception's text with code -1, anything else "Caught unknown exception!").
inline Exception CaughtException() {
  try {
    throw;
  } catch (const Exception& exception) {
    return exception;
  } catch (const std::exception& exception) {
    return Exception(__FILE__, OSTREL_UTIL_FUNCTION, __LINE__, OSTREL_UTIL_BUILD_TIME, -1,
                     exception.what());
  } catch (...) {
    return Exception(__FILE__, OSTREL_UTIL_FUNCTION, __LINE__, OSTREL_UTIL_BUILD_TIME, -1,
                     "Caught unknown exception!");
  }
}

// Called inside a catch handler: fails the job with the exception being handled.
inline void RecordFailure(RunLoop::Job& job) noexcept {
  try {
    job.Fail(CaughtException());
  } catch (...) {
    // No memory to record the failure: the job goes on as it stands.
  }
}

// Runs a job's own code where nothing may escape (a runner, often inside a run loop's lock):
// what it throws fails the job and is logged in the catch-and-log form. True when it returned.
template <typename Hook>
bool RunHook(RunLoop::Job& job, Hook hook) noexcept {
  try {
    hook();
    return true;
  } catch (...) {
    try {
      Exception exception = CaughtException();
      job.Fail(exception);
      LogCaughtException(exception, OSTREL_UTIL_SUBSYSTEM, __FILE__, __PRETTY_FUNCTION__,
                         __LINE__, OSTREL_UTIL_BUILD_TIME);
    } catch (...) {
      // No memory to record the failure: the job ends as it stands.
    }
  }
  return false;
}

// ---- Waiting for jobs ----

// A deadline on the monotonic clock, so that a wall-clock step neither cuts a wait short nor
// stretches it. An Infinite limit never passes.
class Deadline {
 public:
  explicit Deadline(const TimeSpec& limit) : end(GetMonotonicTime() + limit) {}
  // The time left; Zero once the deadline has passed.
  TimeSpec Left() const { return end - GetMonotonicTime(); }

 private:
  const TimeSpec end;
};

// Waits on the job's completion event until isDone (job), the deadline passes or keepWaiting
// (asked before every wait) says no more. True when the job is done.
template <typename IsDone, typename KeepWaiting>
bool WaitUntilDone(RunLoop::Job& job, const Deadline& deadline, IsDone isDone,
                   KeepWaiting keepWaiting) {
  while (!isDone(job) && keepWaiting()) {
    const TimeSpec left = deadline.Left();
    if (!(left > TimeSpec::Zero)) break;
    job.completedEvent.Wait(left);
  }
  return isDone(job);
}

// True when every job in the list is done within the one limit, walked in list order.
template <typename IsDone>
bool WaitForJobList(const RunLoop::JobList& jobs, const TimeSpec& limit, IsDone isDone) {
  const Deadline deadline(limit);
  for (const RefCounted::SharedPtr<RunLoop::Job>& job : jobs) {
    if (!WaitUntilDone(*job, deadline, isDone, [] { return true; })) return false;
  }
  return true;
}

// ---- The queue of a state of the run loop's shape ----

template <typename State>
using JobOf = std::remove_pointer_t<decltype(std::declval<State&>().pendingJobs.front())>;

// Moves a run loop's arrivals to its pending list (RunLoop::State::TakeArrivals); a pipeline's
// state has none. Under jobsMutex.
template <typename State>
void TakeArrivals(State& state) {
  if constexpr (std::is_base_of_v<RunLoop::State, State>) state.TakeArrivals();
}

template <typename State>
bool HasArrivals(const State& state) {
  if constexpr (std::is_base_of_v<RunLoop::State, State>) {
    return state.HasArrivals();
  } else {
    return false;
  }
}

// Something pending, arrived or running. Under jobsMutex.
template <typename State>
bool IsBusy(const State& state) {
  return !state.pendingJobs.empty() || !state.runningJobs.empty() || HasArrivals(state);
}

// jobsMutex, held with the arrivals taken: for those who walk, count or drain the pending list.
template <typename State>
class PendingJobsLock {
 public:
  explicit PendingJobsLock(State& state) : guard(state.jobsMutex) { TakeArrivals(state); }

 private:
  LockGuard<Mutex> guard;
};

// The max-jobs failure of a policy whose pending list is full: -1 "<kind> (<name>) max jobs (%u)
// reached.", "no name" for an empty name.
inline void CheckCapacity(const char* kind, const std::string& name, std::size_t pending,
                          ui64 maxJobs) {
  if (pending >= maxJobs) {
    // The limit is shown as a 32-bit unsigned number, as the message has always shown it.
    OSTREL_UTIL_THROW_MESSAGE("%s (%s) max jobs (%u) reached.", kind,
                              name.empty() ? "no name" : name.c_str(),
                              static_cast<unsigned>(maxJobs));
  }
}

// Which lists a walk visits, and in which order.
enum class Walk { Running, Pending, RunningThenPending, PendingThenRunning };

// Calls visit on every job of the lists the walk names, until visit returns false.
template <typename State, typename Visit>
void WalkJobs(State& state, Walk walk, Visit visit) {
  bool more = true;
  const auto each = [&](JobOf<State>* job) { return more = visit(*job); };
  if (walk == Walk::PendingThenRunning || walk == Walk::Pending) state.pendingJobs.for_each(each);
  if (more && walk != Walk::Pending) state.runningJobs.for_each(each);
  if (more && walk == Walk::RunningThenPending) state.pendingJobs.for_each(each);
}

// A selection of every job.
struct EveryJob {
  bool operator()(const RunLoop::Job&) const { return true; }
};

// Running jobs first, then pending ones; null when no job has the id.
template <typename State>
RefCounted::SharedPtr<JobOf<State>> FindJob(State& state, const std::string& id) {
  RefCounted::SharedPtr<JobOf<State>> found;
  PendingJobsLock<State> lock(state);
  WalkJobs(state, Walk::RunningThenPending, [&](JobOf<State>& job) {
    if (job.id != id) return true;
    found = RefCounted::SharedPtr<JobOf<State>>(&job);
    return false;
  });
  return found;
}

// Appends the jobs the test accepts, in the order of the walk.
template <typename State>
void SelectJobs(State& state, Walk walk, const RunLoop::EqualityTest& test,
                RunLoop::JobList& jobs) {
  PendingJobsLock<State> lock(state);
  WalkJobs(state, walk, [&](JobOf<State>& job) {
    if (test(job)) jobs.emplace_back(&job);
    return true;
  });
}

// Appends the pending jobs to one list and the running ones to the other, at one moment; a null
// list is left out.
template <typename State>
void GetAllJobs(State& state, RunLoop::JobList* pendingJobs, RunLoop::JobList* runningJobs) {
  const auto into = [](RunLoop::JobList* jobs) {
    return [jobs](JobOf<State>& job) {
      jobs->emplace_back(&job);
      return true;
    };
  };
  PendingJobsLock<State> lock(state);
  if (pendingJobs != nullptr) WalkJobs(state, Walk::Pending, into(pendingJobs));
  if (runningJobs != nullptr) WalkJobs(state, Walk::Running, into(runningJobs));
}

// Cancels the first job with the id, running jobs first; true when one had it.
template <typename State, typename Cancel>
bool CancelJob(State& state, const std::string& id, Cancel cancel) {
  bool found = false;
  PendingJobsLock<State> lock(state);
  WalkJobs(state, Walk::RunningThenPending, [&](JobOf<State>& job) {
    if (job.id != id) return true;
    std::invoke(cancel, job);
    found = true;
    return false;
  });
  return found;
}

// Cancels the jobs of the walk that select accepts.
template <typename State, typename Select, typename Cancel>
void CancelJobs(State& state, Walk walk, Select select, Cancel cancel) {
  PendingJobsLock<State> lock(state);
  WalkJobs(state, walk, [&](JobOf<State>& job) {
    if (select(job)) std::invoke(cancel, job);
    return true;
  });
}

// Places an accepted job in the pending list through the policy (whose max-jobs failure leaves
// everything unchanged) and resets it for this state. Under jobsMutex; the caller has taken the
// list's reference already (outside the lock) and drops it again on a failure. True when a runner
// sleeps waiting for a job: the caller then wakes one (WakeRunner) once it has let the lock go.
template <typename State>
bool LinkPendingJob(State& state, JobOf<State>& job, bool front) {
  if (front) {
    state.jobExecutionPolicy->EnqJobFront(state, &job);
  } else {
    state.jobExecutionPolicy->EnqJob(state, &job);
  }
  job.Reset(state.id);
  return state.sleepingRunners != 0;
}

// Wakes one runner for a job just queued. Called after jobsMutex is let go, so that the runner
// woken does not at once wait for the lock; a runner that has not yet tested for jobs finds the
// job when it does.
template <typename State>
void WakeRunner(State& state) {
  state.jobsNotEmpty.Signal();
}

// The next pending job, linked into runningJobs, whose reference keeps it while it stays there;
// null when done is raised, or when paused or nothing is pending without wait. With wait, sleeps
// while paused or empty.
template <typename State>
JobOf<State>* TakeLinkedJob(State& state, bool wait) {
  LockGuard<Mutex> guard(state.jobsMutex);
  while (!state.done.load() && state.paused) {
    if (!wait) break;
    state.notPaused.Wait(TimeSpec::Infinite);
  }
  while (!state.done.load() && state.pendingJobs.empty()) {
    TakeArrivals(state);
    if (!state.pendingJobs.empty() || !wait) break;
    // Counted, so that an enqueue wakes a runner only when one sleeps; an arrival that came
    // before the count is seen here (see RunLoop::State::Arrive).
    ++state.sleepingRunners;
    if (!HasArrivals(state)) state.jobsNotEmpty.Wait(TimeSpec::Infinite);
    --state.sleepingRunners;
  }
  if (state.done.load() || state.paused || state.pendingJobs.empty()) return nullptr;
  JobOf<State>* job = state.jobExecutionPolicy->DeqJob(state);
  state.runningJobs.push_back(job);
  return job;
}

// TakeLinkedJob, with a reference of the caller's own.
template <typename State>
RefCounted::SharedPtr<JobOf<State>> TakeJob(State& state, bool wait) {
  return RefCounted::SharedPtr<JobOf<State>>(TakeLinkedJob(state, wait));
}

// Under jobsMutex: counts the job in the statistics, unlinks it and completes it (SetState);
// idle is signalled once nothing is pending or running. The list's reference passes to the
// caller, who drops it.
template <typename State>
void CompleteListedJob(State& state, JobOf<State>& job, ui64 startTicks, ui64 endTicks) {
  state.stats.Update(job, startTicks, endTicks);
  state.runningJobs.erase(&job);
  job.SetState(RunLoop::Job::Completed);
  if (!IsBusy(state)) state.idle.SignalAll();
}

// CompleteListedJob, then drops the list's reference, all under jobsMutex.
template <typename State>
void FinishListedJob(State& state, JobOf<State>& job, ui64 startTicks, ui64 endTicks) {
  LockGuard<Mutex> guard(state.jobsMutex);
  CompleteListedJob(state, job, startTicks, endTicks);
  job.Release();
}

// Every job the policy still yields, cancelled, linked as running and finished by finish. Under
// jobsMutex.
template <typename State, typename Cancel, typename Finish>
void DrainPendingJobs(State& state, Cancel cancel, Finish finish) {
  while (JobOf<State>* job = state.jobExecutionPolicy->DeqJob(state)) {
    const RefCounted::SharedPtr<JobOf<State>> hold(job);
    std::invoke(cancel, *job);
    state.runningJobs.push_back(job);
    finish(*job);
  }
}

// The part of a stop that follows raising done: cancels the running jobs when asked, calls
// wakeRunners under the lock (so that a runner that has just seen done false is already
// waiting), releases runners parked on pause, drains the pending jobs when asked and wakes
// everybody waiting for idleness.
template <typename State, typename WakeRunners, typename Cancel, typename Finish>
void StopJobs(State& state, bool cancelRunningJobs, bool cancelPendingJobs,
              WakeRunners wakeRunners, Cancel cancel, Finish finish) {
  PendingJobsLock<State> lock(state);
  if (cancelRunningJobs) CancelJobs(state, Walk::Running, EveryJob(), cancel);
  wakeRunners();
  state.notPaused.SignalAll();
  if (cancelPendingJobs) DrainPendingJobs(state, cancel, finish);
  state.idle.SignalAll();
}

// Pause's part under the lock: sets paused, collects the running jobs (cancelling each when
// asked) and wakes every runner to test again. Nothing is collected when already paused.
template <typename State, typename Cancel>
RunLoop::JobList PauseJobs(State& state, bool cancelRunningJobs, Cancel cancel) {
  RunLoop::JobList running;
  LockGuard<Mutex> guard(state.jobsMutex);
  if (!state.paused) {
    state.paused = true;
    WalkJobs(state, Walk::Running, [&](JobOf<State>& job) {
      if (cancelRunningJobs) std::invoke(cancel, job);
      running.emplace_back(&job);
      return true;
    });
    state.jobsNotEmpty.SignalAll();
  }
  return running;
}

template <typename State>
void ContinueJobs(State& state) {
  LockGuard<Mutex> guard(state.jobsMutex);
  if (state.paused) {
    state.paused = false;
    state.notPaused.SignalAll();
  }
}

template <typename State>
bool IsPaused(State& state) {
  LockGuard<Mutex> guard(state.jobsMutex);
  return state.paused;
}

// Nothing pending or running, or not running at all.
template <typename State, typename IsRunning>
bool IsIdle(State& state, IsRunning isRunning) {
  LockGuard<Mutex> guard(state.jobsMutex);
  return !isRunning() || !IsBusy(state);
}

// Holds jobsMutex throughout (the waits on idle release it) and waits while something is
// pending or running and isRunning says the loop runs, until the limit. True when idle.
template <typename State, typename IsRunning>
bool WaitForIdle(State& state, const TimeSpec& limit, IsRunning isRunning) {
  LockGuard<Mutex> guard(state.jobsMutex);
  const Deadline deadline(limit);
  while (IsBusy(state) && isRunning()) {
    const TimeSpec left = deadline.Left();
    if (!(left > TimeSpec::Zero) || !state.idle.Wait(left)) break;
  }
  return !IsBusy(state);
}

template <typename State>
RunLoop::Stats GetStats(State& state) {
  LockGuard<Mutex> guard(state.jobsMutex);
  return state.stats;
}

template <typename State>
void ResetStats(State& state) {
  LockGuard<Mutex> guard(state.jobsMutex);
  state.stats.Reset();
}

// ---- Worker threads of a job queue or pipeline ----
// Such a state also has workerCount, workerPriority, workerAffinity, workerCallback, workers and
// workersMutex, with the meanings of JobQueue::State.

// name-index, the bare name for a single worker, nothing for an empty name.
inline std::string WorkerName(const std::string& name, ui64 workerCount, ui64 index) {
  if (name.empty()) return std::string();
  if (workerCount == 1) return name;
  return FormatString("%s-%zu", name.c_str(), static_cast<std::size_t>(index));
}

// Hands every job the state gives out to serve until done is raised. A job stays linked in
// runningJobs, whose reference keeps it, until serve finishes it or hands it on; serve returns
// the next job when it took one as it finished the last (null otherwise: the runner then waits
// for one).
template <typename State, typename Serve>
void ServeJobs(State& state, Serve serve) {
  while (!state.done.load()) {
    for (auto* job = TakeLinkedJob(state, true); job != nullptr;) job = serve(*job);
  }
}

// The body of a worker thread: prepares the thread, serves jobs until done is raised (ServeJobs),
// then gives the worker to the thread reaper, which deletes it once its thread has ended.
template <typename State, typename Serve>
void RunWorker(Thread& worker, State& state, Serve serve) {
  RunLoop::WorkerInitializer::Guard guard(state.workerCallback);
  ServeJobs(state, serve);
  try {
    ThreadReaper::Instance().ReapThread(&worker, TimeSpec::Infinite);
  }
  // Not reaped: the worker and its reference to the state stay; the process goes on.
  OSTREL_UTIL_CATCH_AND_LOG
}

// Creates the workers missing from the current start, named after the state. A worker whose
// thread cannot start (or take its priority or affinity) never ran and goes with the failure;
// those created before it stay. Under workersMutex.
template <typename Worker, typename State>
void AddMissingWorkers(const RefCounted::SharedPtr<State>& state) {
  for (ui64 i = state->workers.size(); i < state->workerCount; ++i) {
    auto worker = std::make_unique<Worker>(WorkerName(state->name, state->workerCount, i), state);
    worker->Create(state->workerPriority, state->workerAffinity);
    state->workers.push_back(worker.release());
  }
}

// The first step of a stop: forgets the workers (each leaves by itself once it sees done and is
// reaped) and raises done.
template <typename State>
void DismissWorkers(State& state) {
  LockGuard<Mutex> guard(state.workersMutex);
  state.workers.clear();
  state.done.exchange(true);
}

template <typename State>
std::size_t CountWorkers(State& state) {
  LockGuard<Mutex> guard(state.workersMutex);
  return state.workers.size();
}

}  // namespace detail
}  // namespace util
}  // namespace ostrel
