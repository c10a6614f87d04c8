// The pipeline: jobs passing through ordered stages of job queues.

#include "ostrel/util/Pipeline.h"

#include "RunLoopInternal.h"
#include "ostrel/util/GUID.h"
#include "ostrel/util/HRTimer.h"
#include "ostrel/util/LockGuard.h"

namespace ostrel {
namespace util {

// One routing worker; it holds the state, never the pipeline.
class Pipeline::State::Worker : public Thread, public IntrusiveList<Worker>::Node {
 public:
  Worker(const std::string& name, RefCounted::SharedPtr<Pipeline::State> state_)
      : Thread(name), state(std::move(state_)) {}

  void Run() override {
    detail::RunWorker(*this, *state, [this](Job& job) -> Job* {
      // Held, so that a job finished here goes only once the pipeline's lock is let go.
      const RefCounted::SharedPtr<Job> hold(&job);
      state->RouteJob(job);
      return nullptr;
    });
  }

 private:
  const RefCounted::SharedPtr<Pipeline::State> state;
};

namespace {

// A pipeline job is done once its passage is over (it is briefly Completed between stages);
// any other job once it is Completed.
bool IsDone(const RunLoop::Job& job) {
  if (const auto* pipelineJob = dynamic_cast<const Pipeline::Job*>(&job)) {
    return pipelineJob->IsPassageDone();
  }
  return job.GetState() == RunLoop::Job::Completed;
}

constexpr auto cancelPassage = &Pipeline::Job::CancelPassage;

// The hand-over runs inside the current stage's lock and takes the next stage's: a route back
// would take two stages' locks in the reverse order of the jobs moving forward, a deadlock. A
// repeat of the current stage takes its (re-entrant) lock again and is harmless.
void CheckRoute(const Pipeline::State& pipeline, const Pipeline::Job& job, ui64 current,
                ui64 next) {
  if (next >= current) return;
  OSTREL_UTIL_THROW_MESSAGE("Pipeline (%s) job %s may not go back from stage %zu to stage %zu.",
                            pipeline.name.empty() ? "no name" : pipeline.name.c_str(),
                            job.id.c_str(), static_cast<std::size_t>(current),
                            static_cast<std::size_t>(next));
}

// The stage queues, once every argument has been checked.
std::vector<RefCounted::SharedPtr<JobQueue>> MakeStages(
    const Pipeline::Stage* stagesBegin, const Pipeline::Stage* stagesEnd,
    const RefCounted::SharedPtr<Pipeline::JobExecutionPolicy>& jobExecutionPolicy,
    ui64 workerCount) {
  if (stagesBegin == nullptr || stagesEnd == nullptr || stagesEnd < stagesBegin ||
      !jobExecutionPolicy || workerCount == 0) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  }
  std::vector<RefCounted::SharedPtr<JobQueue>> stages;
  stages.reserve(static_cast<std::size_t>(stagesEnd - stagesBegin));
  for (const Pipeline::Stage* stage = stagesBegin; stage != stagesEnd; ++stage) {
    stages.emplace_back(new JobQueue(stage->name, stage->jobExecutionPolicy, stage->workerCount,
                                     stage->workerPriority, stage->workerAffinity,
                                     stage->workerCallback));
  }
  return stages;
}

}  // namespace

// ---- Policies ----

Pipeline::JobExecutionPolicy::JobExecutionPolicy(ui64 maxJobs_) : maxJobs(maxJobs_) {
  if (maxJobs == 0) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
}

void Pipeline::JobExecutionPolicy::CheckCapacity(const Pipeline::State& state) const {
  detail::CheckCapacity("Pipeline", state.name, state.pendingJobs.size(), maxJobs);
}

Pipeline::FIFOJobExecutionPolicy::FIFOJobExecutionPolicy(ui64 maxJobs_)
    : JobExecutionPolicy(maxJobs_) {}

void Pipeline::FIFOJobExecutionPolicy::EnqJob(Pipeline::State& state, Job* job) {
  CheckCapacity(state);
  state.pendingJobs.push_back(job);
}

void Pipeline::FIFOJobExecutionPolicy::EnqJobFront(Pipeline::State& state, Job* job) {
  CheckCapacity(state);
  state.pendingJobs.push_front(job);
}

Pipeline::Job* Pipeline::FIFOJobExecutionPolicy::DeqJob(Pipeline::State& state) {
  return state.pendingJobs.pop_front();
}

Pipeline::LIFOJobExecutionPolicy::LIFOJobExecutionPolicy(ui64 maxJobs_)
    : JobExecutionPolicy(maxJobs_) {}

void Pipeline::LIFOJobExecutionPolicy::EnqJob(Pipeline::State& state, Job* job) {
  CheckCapacity(state);
  state.pendingJobs.push_front(job);
}

void Pipeline::LIFOJobExecutionPolicy::EnqJobFront(Pipeline::State& state, Job* job) {
  // The front is where the next job is taken anyway.
  EnqJob(state, job);
}

Pipeline::Job* Pipeline::LIFOJobExecutionPolicy::DeqJob(Pipeline::State& state) {
  return state.pendingJobs.pop_front();
}

// ---- Jobs ----

Pipeline::Job::Job(Pipeline& pipeline)
    : pipelineState(pipeline.state) {}

Pipeline::Job::~Job() = default;

void Pipeline::Job::Reset(const std::string& runLoopId) {
  // Under the pipeline's lock, as CancelPassage is: a cancel made through the pipeline while the
  // job changes stages either comes after this reset or is applied again by it.
  LockGuard<Mutex> guard(pipelineState->jobsMutex);
  RunLoop::Job::Reset(runLoopId);
  if (runLoopId == pipelineState->id) {
    stage.store(0);
    start.store(0);
    end.store(0);
    cancelRequested = false;
    passageDone.store(false);
  } else if (cancelRequested) {
    Cancel();
  }
}

void Pipeline::Job::SetState(RunLoop::Job::State state) {
  Pipeline::State& pipeline = *pipelineState;
  switch (state) {
    case Running:
      RunLoop::Job::SetState(Running);
      detail::RunHook(*this, [&] {
        if (GetFirstStage() != GetStage()) return;
        start.store(HRTimer::Click());
        Begin(pipeline.done);
      });
      return;
    case Completed: {
      if (GetStage() >= pipeline.stages.size()) {
        // The passage is over: flagged before the state, so a waiter that the state wakes sees it.
        passageDone.store(true);
        RunLoop::Job::SetState(Completed);
        return;
      }
      PrepareHandOver();
      const ui64 current = GetStage();
      ui64 next = 0;
      if (!IsStopRequested(pipeline.done) && detail::RunHook(*this, [&] {
            next = GetNextStage();
            CheckRoute(pipeline, *this, current, next);
          })) {
        stage.store(next);
        if (next < pipeline.stages.size()) {
          try {
            pipeline.stages[next]->EnqJob(RunLoop::Job::SharedPtr(this), false,
                                          TimeSpec::Infinite);
            return;
          } catch (...) {
            // The stage refused it (its own limit): the job ends failed, nobody else is told.
            detail::RecordFailure(*this);
          }
        }
      }
      pipeline.FinishJob(*this);
      return;
    }
    case Pending:
      RunLoop::Job::SetState(Pending);
      return;
  }
}

ui64 Pipeline::Job::GetFirstStage() { return 0; }

ui64 Pipeline::Job::GetNextStage() { return GetStage() + 1; }

void Pipeline::Job::Begin(const std::atomic<bool>&) {}

void Pipeline::Job::End(const std::atomic<bool>&) {}

const std::string& Pipeline::Job::GetPipelineId() const { return pipelineState->id; }

bool Pipeline::Job::IsPassageDone() const {
  return passageDone.load() && GetState() == Completed;
}

void Pipeline::Job::CancelPassage() {
  LockGuard<Mutex> guard(pipelineState->jobsMutex);
  cancelRequested = true;
  Cancel();
}

void Pipeline::Job::PrepareHandOver() {
  // A stage queue accepts only Completed jobs; the completion signal stays for the end of the
  // passage, so that nobody waiting for it wakes at a hand-over. Waiters that read the state
  // also look at passageDone.
  StoreState(Completed);
}

Pipeline::LambdaJob::LambdaJob(Pipeline& pipeline, const Function* functionsBegin,
                               const Function* functionsEnd)
    : Job(pipeline), functions(functionsBegin, functionsEnd) {}

void Pipeline::LambdaJob::Execute(const std::atomic<bool>& done) {
  if (IsStopRequested(done)) return;
  const ui64 index = GetStage();
  if (index < functions.size() && functions[index]) functions[index](*this, done);
}

// ---- State ----

OSTREL_UTIL_IMPLEMENT_HEAP(Pipeline::State)

Pipeline::State::State(const Stage* stagesBegin, const Stage* stagesEnd, const std::string& name_,
                       RefCounted::SharedPtr<JobExecutionPolicy> jobExecutionPolicy_,
                       ui64 workerCount_, i32 workerPriority_, ui32 workerAffinity_,
                       RunLoop::WorkerInitializer* workerCallback_)
    : id(GUID::FromRandom().ToString()),
      name(name_),
      jobExecutionPolicy(std::move(jobExecutionPolicy_)),
      stats(id, name),
      jobsNotEmpty(jobsMutex),
      idle(jobsMutex),
      notPaused(jobsMutex),
      workerCount(workerCount_),
      workerPriority(workerPriority_),
      workerAffinity(workerAffinity_),
      workerCallback(workerCallback_),
      stages(MakeStages(stagesBegin, stagesEnd, jobExecutionPolicy, workerCount_)) {}

// Every linked job holds the state through its pipelineState, so both lists are empty by the
// time the last reference goes: there is nothing left to drain.
Pipeline::State::~State() = default;

RefCounted::SharedPtr<Pipeline::Job> Pipeline::State::DeqJob(bool wait) {
  return detail::TakeJob(*this, wait);
}

void Pipeline::State::RouteJob(Job& job) {
  LockGuard<Mutex> routing(routingMutex);
  ui64 first = 0;
  if (!job.IsStopRequested(done) && detail::RunHook(job, [&] { first = job.GetFirstStage(); })) {
    job.stage.store(first);
    if (first < stages.size()) {
      job.PrepareHandOver();
      try {
        stages[first]->EnqJob(RunLoop::Job::SharedPtr(&job), false, TimeSpec::Infinite);
        return;
      } catch (...) {
        detail::RecordFailure(job);
      }
    }
  }
  FinishJob(job);
}

void Pipeline::State::FinishJob(Job& job) {
  job.stage.store(stages.size());
  detail::RunHook(job, [&] { job.End(done); });
  job.end.store(HRTimer::Click());
  FinishedJob(job, job.GetStartTicks(), job.GetEndTicks());
}

void Pipeline::State::FinishedJob(Job& job, ui64 startTicks, ui64 endTicks) {
  detail::FinishListedJob(*this, job, startTicks, endTicks);
}

std::size_t Pipeline::State::GetWorkerCount() const { return detail::CountWorkers(*this); }

// ---- Pipeline ----

Pipeline::Pipeline(const Stage* stagesBegin, const Stage* stagesEnd, const std::string& name,
                   RefCounted::SharedPtr<JobExecutionPolicy> jobExecutionPolicy,
                   ui64 workerCount, i32 workerPriority, ui32 workerAffinity,
                   RunLoop::WorkerInitializer* workerCallback)
    : state(new State(stagesBegin, stagesEnd, name, std::move(jobExecutionPolicy), workerCount,
                      workerPriority, workerAffinity, workerCallback)) {
  try {
    Start();
  } catch (...) {
    // No pipeline owns the workers started so far: they are sent away before the failure leaves.
    Stop(true, true);
    throw;
  }
}

Pipeline::~Pipeline() { Stop(true, true); }

void Pipeline::Start() {
  LockGuard<Mutex> guard(state->workersMutex);
  state->done.exchange(false);
  for (const RefCounted::SharedPtr<JobQueue>& stage : state->stages) stage->Start();
  detail::AddMissingWorkers<State::Worker>(state);
}

void Pipeline::Stop(bool cancelRunningJobs, bool cancelPendingJobs) {
  detail::DismissWorkers(*state);
  {
    // A job a routing worker has in hand reaches its first stage (or is finished) before the
    // stages stop, so that it is stopped with them rather than left in a stopped stage.
    LockGuard<Mutex> routing(state->routingMutex);
  }
  for (const RefCounted::SharedPtr<JobQueue>& stage : state->stages) {
    stage->Stop(cancelRunningJobs, cancelPendingJobs);
  }
  detail::StopJobs(
      *state, cancelRunningJobs, cancelPendingJobs, [this] { state->jobsNotEmpty.SignalAll(); },
      cancelPassage, [this](Job& job) { state->FinishJob(job); });
}

bool Pipeline::IsRunning() const { return state->GetWorkerCount() != 0; }

bool Pipeline::EnqJob(RefCounted::SharedPtr<Job> job, bool wait, const TimeSpec& timeSpec) {
  return Enqueue(job, false, wait, timeSpec);
}

bool Pipeline::EnqJobFront(RefCounted::SharedPtr<Job> job, bool wait, const TimeSpec& timeSpec) {
  return Enqueue(job, true, wait, timeSpec);
}

bool Pipeline::Enqueue(const RefCounted::SharedPtr<Job>& job, bool front, bool wait,
                       const TimeSpec& timeSpec) {
  if (!job || job->pipelineState != state) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  }
  bool wake = false;
  job->AddRef();  // the list's, taken before the lock; the caller's keeps the job meanwhile
  try {
    LockGuard<Mutex> guard(state->jobsMutex);
    // Tested under the lock, so that one job is accepted for one passage at a time.
    if (!job->IsPassageDone()) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
    wake = detail::LinkPendingJob(*state, *job, front);
  } catch (...) {
    job->Release();
    throw;
  }
  // Through the job, which holds the state: once the lock is let go the job may pass, and its
  // owner may then let the pipeline go.
  if (wake) detail::WakeRunner(*job->pipelineState);
  return wait ? WaitForJob(job, timeSpec) : true;
}

std::pair<RefCounted::SharedPtr<Pipeline::Job>, bool> Pipeline::EnqJob(
    const LambdaFunction* functionsBegin, const LambdaFunction* functionsEnd, bool wait,
    const TimeSpec& timeSpec) {
  RefCounted::SharedPtr<Job> job(new LambdaJob(*this, functionsBegin, functionsEnd));
  const bool result = EnqJob(job, wait, timeSpec);
  return {std::move(job), result};
}

std::pair<RefCounted::SharedPtr<Pipeline::Job>, bool> Pipeline::EnqJobFront(
    const LambdaFunction* functionsBegin, const LambdaFunction* functionsEnd, bool wait,
    const TimeSpec& timeSpec) {
  RefCounted::SharedPtr<Job> job(new LambdaJob(*this, functionsBegin, functionsEnd));
  const bool result = EnqJobFront(job, wait, timeSpec);
  return {std::move(job), result};
}

RefCounted::SharedPtr<Pipeline::Job> Pipeline::GetJob(const std::string& id) const {
  return detail::FindJob(*state, id);
}

void Pipeline::GetJobs(const RunLoop::EqualityTest& test, RunLoop::JobList& jobs) const {
  detail::SelectJobs(*state, detail::Walk::RunningThenPending, test, jobs);
}

void Pipeline::GetPendingJobs(RunLoop::JobList& jobs) const {
  detail::GetAllJobs(*state, &jobs, nullptr);
}

void Pipeline::GetRunningJobs(RunLoop::JobList& jobs) const {
  detail::GetAllJobs(*state, nullptr, &jobs);
}

void Pipeline::GetAllJobs(RunLoop::JobList& pendingJobs, RunLoop::JobList& runningJobs) const {
  detail::GetAllJobs(*state, &pendingJobs, &runningJobs);
}

bool Pipeline::WaitForJob(RefCounted::SharedPtr<Job> job, const TimeSpec& timeSpec) const {
  // Unlike a run loop's, the test is on the pipeline the job was made for.
  if (!job || job->pipelineState != state) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  }
  // A pipeline that is not running is not waited on.
  return detail::WaitUntilDone(*job, detail::Deadline(timeSpec), IsDone,
                               [this] { return IsRunning(); });
}

bool Pipeline::WaitForJob(const std::string& id, const TimeSpec& timeSpec) const {
  const RefCounted::SharedPtr<Job> job = GetJob(id);
  return job ? WaitForJob(job, timeSpec) : false;
}

bool Pipeline::WaitForJobs(const RunLoop::EqualityTest& test, const TimeSpec& timeSpec) const {
  RunLoop::JobList jobs;
  detail::SelectJobs(*state, detail::Walk::PendingThenRunning, test, jobs);
  return WaitForJobList(jobs, timeSpec);
}

bool Pipeline::WaitForIdle(const TimeSpec& timeSpec) const {
  return detail::WaitForIdle(*state, timeSpec, [this] { return IsRunning(); });
}

bool Pipeline::CancelJob(const std::string& id) {
  return detail::CancelJob(*state, id, cancelPassage);
}

void Pipeline::CancelJobs(const RunLoop::EqualityTest& test) {
  detail::CancelJobs(*state, detail::Walk::RunningThenPending, std::cref(test), cancelPassage);
}

void Pipeline::CancelPendingJobs() {
  detail::CancelJobs(*state, detail::Walk::Pending, detail::EveryJob(), cancelPassage);
}

void Pipeline::CancelRunningJobs() {
  detail::CancelJobs(*state, detail::Walk::Running, detail::EveryJob(), cancelPassage);
}

void Pipeline::CancelAllJobs() {
  detail::CancelJobs(*state, detail::Walk::RunningThenPending, detail::EveryJob(),
                     cancelPassage);
}

bool Pipeline::Pause(bool cancelRunningJobs, const TimeSpec& timeSpec) {
  // Only the routing stops: the jobs on their way finish their passages.
  return WaitForJobList(detail::PauseJobs(*state, cancelRunningJobs, cancelPassage), timeSpec);
}

void Pipeline::Continue() { detail::ContinueJobs(*state); }

bool Pipeline::IsPaused() const { return detail::IsPaused(*state); }

bool Pipeline::IsIdle() const { return detail::IsIdle(*state, [this] { return IsRunning(); }); }

RunLoop::Stats Pipeline::GetStats() const { return detail::GetStats(*state); }

RunLoop::Stats Pipeline::GetStageStats(ui64 stage) const {
  if (stage >= state->stages.size()) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  return state->stages[stage]->GetStats();
}

void Pipeline::GetStagesStats(std::vector<RunLoop::Stats>& stats) const {
  for (const RefCounted::SharedPtr<JobQueue>& stage : state->stages) {
    stats.push_back(stage->GetStats());
  }
}

void Pipeline::ResetStats() {
  detail::ResetStats(*state);
  for (const RefCounted::SharedPtr<JobQueue>& stage : state->stages) stage->ResetStats();
}

const std::string& Pipeline::GetId() const { return state->id; }

bool Pipeline::WaitForJobList(const RunLoop::JobList& jobs, const TimeSpec& timeSpec) {
  return detail::WaitForJobList(jobs, timeSpec, IsDone);
}

void Pipeline::CancelJobList(const RunLoop::JobList& jobs) {
  for (const RefCounted::SharedPtr<RunLoop::Job>& job : jobs) {
    if (auto* pipelineJob = dynamic_cast<Job*>(job.Get())) {
      pipelineJob->CancelPassage();
    } else {
      job->Cancel();
    }
  }
}

}  // namespace util
}  // namespace ostrel
