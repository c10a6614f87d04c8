// The run loop base and its shared state.

#include "ostrel/util/RunLoop.h"

#include <limits>
#include <typeinfo>
#include <utility>

#include "RunLoopInternal.h"
#include "ostrel/util/GUID.h"
#include "ostrel/util/HRTimer.h"
#include "ostrel/util/LockGuard.h"

namespace ostrel {
namespace util {
namespace {

bool IsCompleted(const RunLoop::Job& job) { return job.GetState() == RunLoop::Job::Completed; }

// The library's first-in-first-out policy without a limit: it puts every job for the back at the
// back and never refuses one, so such jobs can wait in arrivals until a runner looks.
bool TakesArrivals(const RunLoop::JobExecutionPolicy& policy) {
  return typeid(policy) == typeid(RunLoop::FIFOJobExecutionPolicy) &&
         policy.maxPendingJobs == std::numeric_limits<std::size_t>::max();
}

constexpr auto cancelJob = &RunLoop::Job::Cancel;

}  // namespace

OSTREL_UTIL_IMPLEMENT_HEAP(RunLoop::State)

RunLoop::State::State(const std::string& name_, RefCounted::SharedPtr<JobExecutionPolicy> policy)
    : id(GUID::FromRandom().ToString()),
      name(name_),
      jobExecutionPolicy(std::move(policy)),
      takesArrivals(jobExecutionPolicy && TakesArrivals(*jobExecutionPolicy)),
      stats(id, name),
      jobsNotEmpty(jobsMutex),
      idle(jobsMutex),
      notPaused(jobsMutex) {
  if (!jobExecutionPolicy) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
}

RunLoop::State::~State() {
  {
    detail::PendingJobsLock<State> lock(*this);
    try {
      CompletePendingJobs();
    } catch (...) {
      // A policy that throws while draining leaves the rest linked; they are unlinked below.
    }
  }
  pendingJobs.clear();
  runningJobs.clear();
}

RefCounted::SharedPtr<RunLoop::Job> RunLoop::State::DeqJob(bool wait) {
  return detail::TakeJob(*this, wait);
}

void RunLoop::State::FinishedJob(Job& job, ui64 startTicks, ui64 endTicks) {
  detail::FinishListedJob(*this, job, startTicks, endTicks);
}

void RunLoop::State::RunJob(Job& job) {
  ui64 start = 0;
  ui64 end = 0;
  Drive(job, start, end);
  FinishedJob(job, start, end);
}

RunLoop::Job* RunLoop::State::RunJobAndTakeNext(Job& job) {
  ui64 start = 0;
  ui64 end = 0;
  Drive(job, start, end);
  Job* next = nullptr;
  {
    LockGuard<Mutex> guard(jobsMutex);
    detail::CompleteListedJob(*this, job, start, end);
    next = detail::TakeLinkedJob(*this, false);
  }
  // The list's reference, let go outside the lock: the job may go with it.
  job.Release();
  return next;
}

void RunLoop::State::Drive(Job& job, ui64& start, ui64& end) {
  if (job.IsStopRequested(done)) return;
  start = HRTimer::Click();
  job.SetState(Job::Running);
  // What escapes the hooks fails the job instead of ending the runner.
  detail::RunHook(job, [&] {
    job.Prologue(done);
    job.Execute(done);
    job.Epilogue(done);
  });
  job.Succeed(done);
  end = HRTimer::Click();
}

void RunLoop::State::StopJobs(bool cancelRunningJobs, bool cancelPendingJobs,
                              const std::function<void()>& wakeRunners) {
  detail::StopJobs(*this, cancelRunningJobs, cancelPendingJobs, wakeRunners, cancelJob,
                   [this](Job& job) { FinishedJob(job, 0, 0); });
}

RefCounted::SharedPtr<RunLoop::State> RunLoop::State::AcceptJob(Job& job, bool front) {
  // The claim and the list's reference are taken before the lock, which then covers the lists
  // alone; the caller's own reference keeps the job meanwhile.
  if (!job.Claim()) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  job.AddRef();
  try {
    if (takesArrivals && !front) return Arrive(job);
    LockGuard<Mutex> guard(jobsMutex);
    if (!detail::LinkPendingJob(*this, job, front)) return nullptr;
    return RefCounted::SharedPtr<State>(this);
  } catch (...) {
    job.Release();
    job.Unclaim();
    throw;
  }
}

RefCounted::SharedPtr<RunLoop::State> RunLoop::State::Arrive(Job& job) {
  job.Reset(id);
  Job* last = arrivals.load(std::memory_order_relaxed);
  do {
    job.nextArrival = last;
  } while (!arrivals.compare_exchange_weak(last, &job, std::memory_order_seq_cst,
                                           std::memory_order_relaxed));
  // A runner counts itself in sleepingRunners before it looks at arrivals a last time, and this
  // reads the count after the job is in: one of the two sees the other (both sequentially
  // consistent), so a runner never sleeps on a job that nobody wakes it for.
  if (sleepingRunners.load() == 0) return nullptr;
  // That runner holds jobsMutex from its last look until it waits; once this thread has had the
  // lock, the runner waits, and the wake reaches it.
  { LockGuard<Mutex> guard(jobsMutex); }
  return RefCounted::SharedPtr<State>(this);
}

void RunLoop::State::TakeArrivals() noexcept {
  if (!HasArrivals()) return;
  // Taken whole and turned round into the order they came.
  Job* job = arrivals.exchange(nullptr, std::memory_order_acquire);
  Job* first = nullptr;
  while (job != nullptr) {
    Job* earlier = std::exchange(job->nextArrival, first);
    first = job;
    job = earlier;
  }
  // The back of pendingJobs is where the policy would have put each of them.
  while (first != nullptr) {
    Job* next = std::exchange(first->nextArrival, nullptr);
    pendingJobs.push_back(first);
    first = next;
  }
}

void RunLoop::State::CompletePendingJobs() {
  detail::DrainPendingJobs(*this, cancelJob, [this](Job& job) { FinishedJob(job, 0, 0); });
}

RunLoop::RunLoop(RefCounted::SharedPtr<State> state_) : state(std::move(state_)) {
  if (!state) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
}

RunLoop::~RunLoop() = default;

bool RunLoop::Pause(bool cancelRunningJobs, const TimeSpec& timeSpec) {
  return WaitForJobList(detail::PauseJobs(*state, cancelRunningJobs, cancelJob), timeSpec);
}

void RunLoop::Continue() { detail::ContinueJobs(*state); }

bool RunLoop::IsPaused() const { return detail::IsPaused(*state); }

bool RunLoop::EnqJob(RefCounted::SharedPtr<Job> job, bool wait, const TimeSpec& timeSpec) {
  return Enqueue(job, false, wait, timeSpec);
}

bool RunLoop::EnqJobFront(RefCounted::SharedPtr<Job> job, bool wait, const TimeSpec& timeSpec) {
  return Enqueue(job, true, wait, timeSpec);
}

bool RunLoop::Enqueue(const RefCounted::SharedPtr<Job>& job, bool front, bool wait,
                      const TimeSpec& timeSpec) {
  if (!job) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  if (const RefCounted::SharedPtr<State> sleeping = state->AcceptJob(*job, front)) {
    detail::WakeRunner(*sleeping);
  }
  return wait ? WaitForJob(job, timeSpec) : true;
}

std::pair<RefCounted::SharedPtr<RunLoop::Job>, bool> RunLoop::EnqJob(const LambdaFunction& function,
                                                                     bool wait,
                                                                     const TimeSpec& timeSpec) {
  RefCounted::SharedPtr<Job> job(new LambdaJob(function));
  const bool result = EnqJob(job, wait, timeSpec);
  return {std::move(job), result};
}

std::pair<RefCounted::SharedPtr<RunLoop::Job>, bool> RunLoop::EnqJobFront(
    const LambdaFunction& function, bool wait, const TimeSpec& timeSpec) {
  RefCounted::SharedPtr<Job> job(new LambdaJob(function));
  const bool result = EnqJobFront(job, wait, timeSpec);
  return {std::move(job), result};
}

RefCounted::SharedPtr<RunLoop::Job> RunLoop::GetJob(const std::string& id) const {
  return detail::FindJob(*state, id);
}

void RunLoop::GetJobs(const EqualityTest& test, JobList& jobs) const {
  detail::SelectJobs(*state, detail::Walk::RunningThenPending, test, jobs);
}

void RunLoop::GetPendingJobs(JobList& jobs) const { detail::GetAllJobs(*state, &jobs, nullptr); }

void RunLoop::GetRunningJobs(JobList& jobs) const { detail::GetAllJobs(*state, nullptr, &jobs); }

void RunLoop::GetAllJobs(JobList& pendingJobs, JobList& runningJobs) const {
  detail::GetAllJobs(*state, &pendingJobs, &runningJobs);
}

bool RunLoop::WaitForJob(RefCounted::SharedPtr<Job> job, const TimeSpec& timeSpec) const {
  if (!job || job->GetRunLoopId() != state->id) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  }
  // A run loop that is not running is not waited on.
  return detail::WaitUntilDone(*job, detail::Deadline(timeSpec), IsCompleted,
                               [this] { return IsRunning(); });
}

bool RunLoop::WaitForJob(const std::string& id, const TimeSpec& timeSpec) const {
  const RefCounted::SharedPtr<Job> job = GetJob(id);
  return job ? WaitForJob(job, timeSpec) : false;
}

bool RunLoop::WaitForJobs(const EqualityTest& test, const TimeSpec& timeSpec) const {
  JobList jobs;
  detail::SelectJobs(*state, detail::Walk::PendingThenRunning, test, jobs);
  return WaitForJobList(jobs, timeSpec);
}

bool RunLoop::WaitForIdle(const TimeSpec& timeSpec) const {
  return detail::WaitForIdle(*state, timeSpec, [this] { return IsRunning(); });
}

bool RunLoop::CancelJob(const std::string& id) { return detail::CancelJob(*state, id, cancelJob); }

void RunLoop::CancelJobs(const EqualityTest& test) {
  detail::CancelJobs(*state, detail::Walk::RunningThenPending, std::cref(test), cancelJob);
}

void RunLoop::CancelPendingJobs() {
  detail::CancelJobs(*state, detail::Walk::Pending, detail::EveryJob(), cancelJob);
}

void RunLoop::CancelRunningJobs() {
  detail::CancelJobs(*state, detail::Walk::Running, detail::EveryJob(), cancelJob);
}

void RunLoop::CancelAllJobs() {
  detail::CancelJobs(*state, detail::Walk::RunningThenPending, detail::EveryJob(), cancelJob);
}

RunLoop::Stats RunLoop::GetStats() const { return detail::GetStats(*state); }

const std::string& RunLoop::GetId() const { return state->id; }

void RunLoop::ResetStats() { detail::ResetStats(*state); }

bool RunLoop::IsIdle() const { return detail::IsIdle(*state, [this] { return IsRunning(); }); }

std::size_t RunLoop::GetPendingJobCount() const {
  detail::PendingJobsLock<State> lock(*state);
  return state->pendingJobs.size();
}

std::size_t RunLoop::GetRunningJobCount() const {
  LockGuard<Mutex> guard(state->jobsMutex);
  return state->runningJobs.size();
}

bool RunLoop::WaitForJobList(const JobList& jobs, const TimeSpec& timeSpec) {
  return detail::WaitForJobList(jobs, timeSpec, IsCompleted);
}

void RunLoop::CancelJobList(const JobList& jobs) {
  for (const RefCounted::SharedPtr<Job>& job : jobs) job->Cancel();
}

}  // namespace util
}  // namespace ostrel
