// Run-loop jobs and the execution policies that order them.

#include <memory>
#include <utility>

#include "JobMemory.h"
#include "RunLoopInternal.h"
#include "ostrel/util/GUID.h"
#include "ostrel/util/LockGuard.h"
#include "ostrel/util/RunLoop.h"

namespace ostrel {
namespace util {

RunLoop::Job::Job() : id(GUID::FromRandom()), cancelledEvent(false), completedEvent(true) {}

RunLoop::Job::Job(IdString id_)
    : id(std::move(id_)), cancelledEvent(false), completedEvent(true) {}

RunLoop::Job::~Job() = default;

void* RunLoop::Job::operator new(std::size_t size) { return JobMemory::Alloc(size); }

void RunLoop::Job::operator delete(void* block, std::size_t size) noexcept {
  JobMemory::Free(block, size);
}

// LinkPendingJob calls this after the policy has taken the job, so a job refused at the limit
// keeps its old state, disposition and completion event.
void RunLoop::Job::Reset(const std::string& runLoopId_) {
  {
    LockGuard<SpinLock> guard(fieldsLock);
    runLoopId = runLoopId_;
  }
  SetState(Pending);
  disposition.store(Unknown, std::memory_order_release);
  completedEvent.Reset();
}

void RunLoop::Job::SetState(State state_) {
  // The state is stored before the event is signalled, so that a waiter the event wakes already
  // reads Completed.
  StoreState(state_);
  if (state_ == Completed) completedEvent.Signal();
}

void RunLoop::Job::StoreState(State state_) { state.store(state_, std::memory_order_release); }

void RunLoop::Job::Prologue(const std::atomic<bool>&) {}

void RunLoop::Job::Epilogue(const std::atomic<bool>&) {}

void RunLoop::Job::Cancel() {
  ui32 expected = Unknown;
  // Only an undecided job can be cancelled: once it has succeeded or failed, the exchange fails
  // and the event is not signalled.
  if (disposition.compare_exchange_strong(expected, Cancelled, std::memory_order_acq_rel)) {
    cancelledEvent.Signal();
  }
}

void RunLoop::Job::Fail(const Exception& exception_) {
  // Copied before the spin lock is taken, so that nothing is allocated under it; a copy that
  // throws leaves the job unchanged.
  auto copy = std::make_unique<const Exception>(exception_);
  {
    LockGuard<SpinLock> guard(fieldsLock);
    // The swap hands any earlier exception to copy, which frees it after the lock is let go.
    exception.swap(copy);
  }
  // Stored last, so that whoever sees Failed finds the exception in place. Unlike Cancel and
  // Succeed, this overrides an earlier disposition.
  disposition.store(Failed, std::memory_order_release);
}

void RunLoop::Job::Succeed(const std::atomic<bool>& done) {
  ui32 expected = Unknown;
  // A job that ends with done raised counts as Cancelled; one already cancelled or failed keeps
  // that disposition.
  disposition.compare_exchange_strong(expected, done.load() ? Cancelled : Succeeded,
                                      std::memory_order_acq_rel);
}

bool RunLoop::Job::IsStopRequested(const std::atomic<bool>& done) const {
  const Disposition current = GetDisposition();
  return done.load() || current == Cancelled || current == Failed;
}

IdString RunLoop::Job::GetRunLoopId() const {
  LockGuard<SpinLock> guard(fieldsLock);
  return runLoopId;
}

std::optional<Exception> RunLoop::Job::GetException() const {
  LockGuard<SpinLock> guard(fieldsLock);
  if (!exception) return std::nullopt;
  return *exception;
}

// Takes a completed job for one caller: of two at once, one exchange succeeds and the other finds
// Pending and gets false.
bool RunLoop::Job::Claim() {
  ui32 expected = Completed;
  return state.compare_exchange_strong(expected, Pending, std::memory_order_acq_rel);
}

// Goes round SetState because Claim did not reset completedEvent, so there is nothing to signal.
void RunLoop::Job::Unclaim() { StoreState(Completed); }

RunLoop::LambdaJob::LambdaJob(const Function& function_)
    : function(function_) {
  if (!function) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
}

void RunLoop::LambdaJob::Execute(const std::atomic<bool>& done) {
  if (IsStopRequested(done)) return;
  function(*this, done);
}

RunLoop::JobExecutionPolicy::JobExecutionPolicy(std::size_t maxPendingJobs_)
    : maxPendingJobs(maxPendingJobs_) {
  // With a limit of 0, CheckCapacity would refuse every job, since 0 >= 0 holds.
  if (maxPendingJobs == 0) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
}

void RunLoop::JobExecutionPolicy::CheckCapacity(const RunLoop::State& state) const {
  // Running jobs do not count: with a limit of 2, two pending jobs make the next one fail, however
  // many run.
  detail::CheckCapacity("RunLoop", state.name, state.pendingJobs.size(), maxPendingJobs);
}

RunLoop::FIFOJobExecutionPolicy::FIFOJobExecutionPolicy(std::size_t maxPendingJobs_)
    : JobExecutionPolicy(maxPendingJobs_) {}

void RunLoop::FIFOJobExecutionPolicy::EnqJob(RunLoop::State& state, Job* job) {
  CheckCapacity(state);
  state.pendingJobs.push_back(job);
}

void RunLoop::FIFOJobExecutionPolicy::EnqJobFront(RunLoop::State& state, Job* job) {
  CheckCapacity(state);
  state.pendingJobs.push_front(job);
}

RunLoop::Job* RunLoop::FIFOJobExecutionPolicy::DeqJob(RunLoop::State& state) {
  return state.pendingJobs.pop_front();
}

RunLoop::LIFOJobExecutionPolicy::LIFOJobExecutionPolicy(std::size_t maxPendingJobs_)
    : JobExecutionPolicy(maxPendingJobs_) {}

void RunLoop::LIFOJobExecutionPolicy::EnqJob(RunLoop::State& state, Job* job) {
  CheckCapacity(state);
  // Jobs enqueued as A, B, C are dequeued as C, B, A.
  state.pendingJobs.push_front(job);
}

void RunLoop::LIFOJobExecutionPolicy::EnqJobFront(RunLoop::State& state, Job* job) {
  // The front is where the next job is taken anyway.
  EnqJob(state, job);
}

RunLoop::Job* RunLoop::LIFOJobExecutionPolicy::DeqJob(RunLoop::State& state) {
  return state.pendingJobs.pop_front();
}

}  // namespace util
}  // namespace ostrel
