#pragma once
// Pipeline: runs each job through an ordered list of stages, every stage a JobQueue with worker
// threads of its own. The pipeline's own workers only route accepted jobs to their first stage;
// from there a job moves on by itself, and the pipeline tracks it from acceptance until it leaves,
// so waits, cancels and statistics cover whole passages.
// Threading: any thread may call any operation. Job hooks run on stage workers (End on whichever
// thread ends the passage). Stop and destruction never wait: workers leave by themselves and are
// reaped; the shared state lives while any job or worker holds it.

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/util/CacheLineGap.h"
#include "ostrel/util/Condition.h"
#include "ostrel/util/Heap.h"
#include "ostrel/util/IntrusiveList.h"
#include "ostrel/util/JobQueue.h"
#include "ostrel/util/Mutex.h"
#include "ostrel/util/RefCounted.h"
#include "ostrel/util/RunLoop.h"
#include "ostrel/util/Thread.h"
#include "ostrel/util/TimeSpec.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

class Pipeline {
 public:
  struct Stage;
  class Job;
  class LambdaJob;
  class JobExecutionPolicy;
  class FIFOJobExecutionPolicy;
  class LIFOJobExecutionPolicy;
  class State;

  // One stage's part of a LambdaJob: the job and the stage queue's stop flag. Runs once per
  // passage through its stage.
  using LambdaFunction = std::function<void(Job& job, const std::atomic<bool>& done)>;

  // Builds the state (which starts every stage queue) and starts workerCount routing workers,
  // named name-0, name-1 ... (the bare name for one worker, none for an empty name). 87 for a
  // null stage pointer, a null policy or a workerCount of 0; a stage its queue refuses throws
  // the queue's failure.
  Pipeline(const Stage* stagesBegin, const Stage* stagesEnd, const std::string& name,
           RefCounted::SharedPtr<JobExecutionPolicy> jobExecutionPolicy, ui64 workerCount,
           i32 workerPriority = Thread::PRIORITY_NORMAL, ui32 workerAffinity = Thread::NO_AFFINITY,
           RunLoop::WorkerInitializer* workerCallback = nullptr);
  // Stop (true, true): without it the workers and the jobs inside stages would keep the state
  // alive for good.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Starts the stage queues and the missing routing workers.
  void Start();
  // The routing workers leave (also those parked by Pause), the stage queues stop; jobs a stage
  // releases are finished in the pipeline. cancelRunningJobs cancels the jobs on their way;
  // cancelPendingJobs finishes the jobs not yet routed as cancelled, otherwise they wait for the
  // next Start.
  void Stop(bool cancelRunningJobs, bool cancelPendingJobs);
  // From Start until Stop.
  bool IsRunning() const;

  // Accepts a job made for this pipeline whose last passage is over (87 otherwise: null, still
  // on its way, or made for another pipeline); a full pending list throws the policy's max-jobs
  // failure and changes nothing. Without wait returns true; with wait, WaitForJob's answer.
  bool EnqJob(RefCounted::SharedPtr<Job> job, bool wait, const TimeSpec& timeSpec);
  bool EnqJobFront(RefCounted::SharedPtr<Job> job, bool wait, const TimeSpec& timeSpec);
  // Wrap one function per stage in a LambdaJob and pass it to the forms above.
  std::pair<RefCounted::SharedPtr<Job>, bool> EnqJob(const LambdaFunction* functionsBegin,
                                                     const LambdaFunction* functionsEnd, bool wait,
                                                     const TimeSpec& timeSpec);
  std::pair<RefCounted::SharedPtr<Job>, bool> EnqJobFront(const LambdaFunction* functionsBegin,
                                                          const LambdaFunction* functionsEnd,
                                                          bool wait, const TimeSpec& timeSpec);

  // Jobs on their way (in a stage or between stages) are looked at first, then pending ones.
  RefCounted::SharedPtr<Job> GetJob(const std::string& id) const;
  void GetJobs(const RunLoop::EqualityTest& test, RunLoop::JobList& jobs) const;
  void GetPendingJobs(RunLoop::JobList& jobs) const;
  void GetRunningJobs(RunLoop::JobList& jobs) const;
  void GetAllJobs(RunLoop::JobList& pendingJobs, RunLoop::JobList& runningJobs) const;

  // True when the job's passage is over; a job between two stages is not. A pipeline that is not
  // running is not waited on. 87 for a null job or one made for another pipeline.
  bool WaitForJob(RefCounted::SharedPtr<Job> job, const TimeSpec& timeSpec) const;
  // False when no job has the id.
  bool WaitForJob(const std::string& id, const TimeSpec& timeSpec) const;
  // Waits for the jobs accepted now that the test selects.
  bool WaitForJobs(const RunLoop::EqualityTest& test, const TimeSpec& timeSpec) const;
  // True when nothing is pending or on its way; does not wait on a pipeline that is not running.
  bool WaitForIdle(const TimeSpec& timeSpec) const;

  // Cancelling marks a job and never unlinks it: a pending job is finished when a worker takes
  // it, one inside a stage sees it through IsStopRequested and goes no further.
  bool CancelJob(const std::string& id);
  void CancelJobs(const RunLoop::EqualityTest& test);
  void CancelPendingJobs();
  void CancelRunningJobs();
  void CancelAllJobs();

  // Stops routing new jobs (the stages are not paused); true when the jobs on their way at the
  // call all left within the limit, at once when already paused.
  bool Pause(bool cancelRunningJobs, const TimeSpec& timeSpec);
  void Continue();
  bool IsPaused() const;
  // Nothing pending or on its way, or not running at all.
  bool IsIdle() const;

  // Whole passages that ended Succeeded, timed from the first stage's start to the exit.
  RunLoop::Stats GetStats() const;
  // That stage queue's own statistics; 87 for an index beyond the stages.
  RunLoop::Stats GetStageStats(ui64 stage) const;
  void GetStagesStats(std::vector<RunLoop::Stats>& stats) const;
  void ResetStats();

  // The pipeline's id: 32 lower-case hexadecimal digits of a random GUID.
  const std::string& GetId() const;

  // As RunLoop's, except that a pipeline job counts as completed only once its passage is over,
  // and a cancel reaches a pipeline job even while it changes stages.
  static bool WaitForJobList(const RunLoop::JobList& jobs, const TimeSpec& timeSpec);
  static void CancelJobList(const RunLoop::JobList& jobs);

 private:
  bool Enqueue(const RefCounted::SharedPtr<Job>& job, bool front, bool wait,
               const TimeSpec& timeSpec);

  RefCounted::SharedPtr<State> state;
};

// The description of one stage: the arguments of its JobQueue.
struct Pipeline::Stage {
  std::string name;
  RefCounted::SharedPtr<RunLoop::JobExecutionPolicy> jobExecutionPolicy;
  ui64 workerCount = 1;
  i32 workerPriority = Thread::PRIORITY_NORMAL;
  ui32 workerAffinity = Thread::NO_AFFINITY;
  RunLoop::WorkerInitializer* workerCallback = nullptr;
};

// Decides where an accepted job waits and which one is routed next. Called with the pipeline's
// jobsMutex held; touches only its pending list. One policy may serve several pipelines.
class Pipeline::JobExecutionPolicy : public virtual RefCounted {
 public:
  using SharedPtr = RefCounted::SharedPtr<JobExecutionPolicy>;

  // 87 for 0.
  explicit JobExecutionPolicy(ui64 maxJobs_);

  // Each enqueue throws -1 "Pipeline (%s) max jobs (%u) reached." when maxJobs wait.
  virtual void EnqJob(Pipeline::State& state, Job* job) = 0;
  virtual void EnqJobFront(Pipeline::State& state, Job* job) = 0;
  // Unlinks and returns the job routed next; null when none is pending.
  virtual Job* DeqJob(Pipeline::State& state) = 0;

  const ui64 maxJobs;

 protected:
  // The max-jobs failure when the pending list is full.
  void CheckCapacity(const Pipeline::State& state) const;
};

// First in, first out; EnqJobFront routes the job next.
class Pipeline::FIFOJobExecutionPolicy : public Pipeline::JobExecutionPolicy {
 public:
  explicit FIFOJobExecutionPolicy(ui64 maxJobs_);
  void EnqJob(Pipeline::State& state, Job* job) override;
  void EnqJobFront(Pipeline::State& state, Job* job) override;
  Job* DeqJob(Pipeline::State& state) override;
};

// Last in, first out; EnqJobFront also routes the job next.
class Pipeline::LIFOJobExecutionPolicy : public Pipeline::JobExecutionPolicy {
 public:
  explicit LIFOJobExecutionPolicy(ui64 maxJobs_);
  void EnqJob(Pipeline::State& state, Job* job) override;
  void EnqJobFront(Pipeline::State& state, Job* job) override;
  Job* DeqJob(Pipeline::State& state) override;
};

// What the pipeline, its routing workers and its jobs share. Members that are neither const nor
// atomic are guarded by jobsMutex (lists, stats, paused) or workersMutex (workers). Lock order:
// a stage's jobsMutex, then a later stage's or this jobsMutex; jobsMutex before workersMutex.
class Pipeline::State : public virtual RefCounted {
 public:
  OSTREL_UTIL_DECLARE_HEAP(Pipeline::State, 256)

  class Worker;

  // 87 for a null stage pointer, a null policy or a workerCount of 0; then starts one JobQueue
  // per stage, in order.
  State(const Stage* stagesBegin, const Stage* stagesEnd, const std::string& name_,
        RefCounted::SharedPtr<JobExecutionPolicy> jobExecutionPolicy_, ui64 workerCount_,
        i32 workerPriority_, ui32 workerAffinity_, RunLoop::WorkerInitializer* workerCallback_);
  ~State() override;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The next pending job, linked into runningJobs; null when done is raised, or when paused or
  // nothing is pending without wait. With wait, sleeps while paused or empty.
  RefCounted::SharedPtr<Job> DeqJob(bool wait);
  // Hands a job taken by DeqJob to its first stage, or finishes it when it may not go on.
  void RouteJob(Job& job);
  // Ends the job's passage: End, end ticks, then FinishedJob. Each passage ends exactly once.
  void FinishJob(Job& job);
  // Counts the passage, unlinks the job, completes it and drops the list's reference.
  void FinishedJob(Job& job, ui64 startTicks, ui64 endTicks);
  // The number of routing workers of the current start.
  std::size_t GetWorkerCount() const;

  const std::string id;
  const std::string name;
  const RefCounted::SharedPtr<JobExecutionPolicy> jobExecutionPolicy;
  std::atomic<bool> done{false};
  // The members above are read at every job; those below change at every job.
  CacheLineGap readMostly;
  IntrusiveList<Job, 1> pendingJobs;
  IntrusiveList<Job, 1> runningJobs;
  RunLoop::Stats stats;
  mutable Mutex jobsMutex;
  Condition jobsNotEmpty;
  std::size_t sleepingRunners = 0;  // runners waiting on jobsNotEmpty
  Condition idle;
  bool paused = false;
  Condition notPaused;
  const ui64 workerCount;
  const i32 workerPriority;
  const ui32 workerAffinity;
  RunLoop::WorkerInitializer* const workerCallback;
  // The routing workers of the current start, not owned: each deletes itself through the reaper.
  IntrusiveList<Worker> workers;
  // One job queue per stage; fixed after construction, so read without a lock.
  const std::vector<RefCounted::SharedPtr<JobQueue>> stages;
  // Guards workers and the changes of done made by Start and Stop; taken after jobsMutex.
  mutable Mutex workersMutex;
  // Held by a routing worker while it hands a job to its first stage, so that Stop, having
  // raised done, stops no stage before a job in hand has either reached it or been finished.
  Mutex routingMutex;
};

// A job that passes through the stages of the pipeline it was made for. It sits in a stage
// queue's lists (node 0) and in the pipeline's lists (node 1) at once. By default it visits every
// stage in order; a subclass may start later (GetFirstStage) or skip ahead (GetNextStage). Routes
// only go forward (or repeat the current stage): the hand-over holds the current stage's lock
// while it takes the next one's, so a GetNextStage below the current stage fails the job.
// GetNextStage and End may run inside those locks, so they must not start or stop the pipeline.
class Pipeline::Job : public RunLoop::Job, public IntrusiveList<Pipeline::Job, 1>::Node {
 public:
  using SharedPtr = RefCounted::SharedPtr<Job>;

  // A fresh random-GUID id; Completed, stage 0, its passage over (it never began).
  explicit Job(Pipeline& pipeline);
  ~Job() override;

  // Accepted by its pipeline: a new passage from stage 0. Accepted by a stage: keeps a cancel
  // made through the pipeline while the job changed stages. Takes the pipeline's jobsMutex.
  void Reset(const std::string& runLoopId) override;
  // Running calls Begin in the first stage; Completed moves the job to its next stage or ends the
  // passage (only then is completedEvent signalled).
  void SetState(RunLoop::Job::State state) override;

  // The route: the first stage, and the stage after the current one. An index at or beyond the
  // number of stages ends the passage.
  virtual ui64 GetFirstStage();
  virtual ui64 GetNextStage();
  // Once when the job starts running in its first stage, on that stage's worker.
  virtual void Begin(const std::atomic<bool>& done);
  // Once when the job leaves the pipeline, on the thread that ends the passage.
  virtual void End(const std::atomic<bool>& done);

  const std::string& GetPipelineId() const;
  // The stage the job is in or goes to next; the number of stages once it has left.
  ui64 GetStage() const { return stage.load(std::memory_order_acquire); }
  // HRTimer ticks when the first stage began it and when it left; 0 before.
  ui64 GetStartTicks() const { return start.load(std::memory_order_acquire); }
  ui64 GetEndTicks() const { return end.load(std::memory_order_acquire); }
  // True when the job is not on its way: its passage ended, or it was never accepted.
  bool IsPassageDone() const;
  // Cancel as the pipeline's own cancels do: unlike Cancel alone, it is not lost when it meets
  // the job changing stages (a stage's acceptance clears the disposition). Takes the pipeline's
  // jobsMutex.
  void CancelPassage();

  // The pipeline the job was made for; kept alive by the job.
  const RefCounted::SharedPtr<Pipeline::State> pipelineState;

 private:
  friend class Pipeline;
  friend class Pipeline::State;

  // Stores Completed, without the completion signal, so that a stage queue accepts the job.
  void PrepareHandOver();

  std::atomic<ui64> stage{0};
  std::atomic<ui64> start{0};
  std::atomic<ui64> end{0};
  std::atomic<bool> passageDone{true};
  bool cancelRequested = false;  // guarded by the pipeline's jobsMutex
};

// A job with one function per stage, in stage order; a stage without a function (or with an
// empty one) is passed through and succeeds.
class Pipeline::LambdaJob : public Pipeline::Job {
 public:
  using Function = Pipeline::LambdaFunction;

  LambdaJob(Pipeline& pipeline, const Function* functionsBegin, const Function* functionsEnd);

  // Calls the current stage's function unless a stop is requested.
  void Execute(const std::atomic<bool>& done) override;

 private:
  const std::vector<Function> functions;
};

}  // namespace util
}  // namespace ostrel
