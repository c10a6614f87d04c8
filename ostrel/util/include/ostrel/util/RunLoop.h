#pragma once
// RunLoop: the base of every loop that runs jobs. Its queue lives in a reference-counted
// RunLoop::State that the runners hold, so a run loop can go while its runners still finish.
// RunLoop implements enqueueing, lookup, waiting, cancelling, pausing and statistics once; a
// subclass decides on which threads the jobs run (Start, Stop, IsRunning).
// Threading: any thread may call any operation. The state's jobsMutex guards the lists, the
// statistics, the pause flag and every call into the policy; waits for jobs hold no run-loop lock.
// With the library's first-in-first-out policy without a limit, a job queued at the back arrives
// without that lock and joins the pending list before anybody next looks at it.
// Deadlines of the timed waits run on the monotonic clock.

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ostrel/util/CacheLineGap.h"
#include "ostrel/util/Condition.h"
#include "ostrel/util/Event.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/Heap.h"
#include "ostrel/util/IdString.h"
#include "ostrel/util/IntrusiveList.h"
#include "ostrel/util/Mutex.h"
#include "ostrel/util/RefCounted.h"
#include "ostrel/util/Serializable.h"
#include "ostrel/util/SpinLock.h"
#include "ostrel/util/TimeSpec.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

class RunLoop : public virtual RefCounted {
 public:
  class Job;
  class LambdaJob;
  class JobExecutionPolicy;
  class FIFOJobExecutionPolicy;
  class LIFOJobExecutionPolicy;
  class Stats;
  class State;
  class EqualityTest;
  class WorkerInitializer;
  class COMInitializer;  // COMInitializer.h
  class OLEInitializer;  // COMInitializer.h

  // Queries append to a caller's list; each entry holds a reference to its job.
  using JobList = std::list<RefCounted::SharedPtr<Job>>;
  // The body of a LambdaJob: the job itself and the run loop's stop flag. Runs once per run.
  using LambdaFunction = std::function<void(Job& job, const std::atomic<bool>& done)>;

  // 87 for a null state.
  explicit RunLoop(RefCounted::SharedPtr<State> state_);
  ~RunLoop() override;
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Runners take no jobs until Continue; jobs are still accepted. With cancelRunningJobs the
  // running jobs are cancelled. True when the jobs running at the call completed within the
  // limit; true at once when already paused (nothing is cancelled then).
  virtual bool Pause(bool cancelRunningJobs, const TimeSpec& timeSpec);
  virtual void Continue();
  virtual bool IsPaused() const;

  virtual void Start() = 0;
  virtual void Stop(bool cancelRunningJobs, bool cancelPendingJobs) = 0;
  virtual bool IsRunning() const = 0;

  // Queues a job whose state is Completed (87 for null or a job queued anywhere) in the policy's
  // order, or ahead of it with EnqJobFront; a full queue throws the policy's max-jobs failure and
  // changes nothing. Without wait returns true; with wait, WaitForJob's answer.
  virtual bool EnqJob(RefCounted::SharedPtr<Job> job, bool wait, const TimeSpec& timeSpec);
  virtual bool EnqJobFront(RefCounted::SharedPtr<Job> job, bool wait, const TimeSpec& timeSpec);
  // Wrap function in a LambdaJob and queue it through the virtual forms above.
  std::pair<RefCounted::SharedPtr<Job>, bool> EnqJob(const LambdaFunction& function, bool wait,
                                                     const TimeSpec& timeSpec);
  std::pair<RefCounted::SharedPtr<Job>, bool> EnqJobFront(const LambdaFunction& function, bool wait,
                                                          const TimeSpec& timeSpec);

  // Running jobs are looked at first, then pending ones; null when no job has the id.
  virtual RefCounted::SharedPtr<Job> GetJob(const std::string& id) const;
  virtual void GetJobs(const EqualityTest& test, JobList& jobs) const;
  virtual void GetPendingJobs(JobList& jobs) const;
  virtual void GetRunningJobs(JobList& jobs) const;
  virtual void GetAllJobs(JobList& pendingJobs, JobList& runningJobs) const;

  // True when the job has completed. A run loop that is not running is not waited on: the answer
  // is the job's state at that moment. 87 for a null job or one this run loop did not accept last.
  virtual bool WaitForJob(RefCounted::SharedPtr<Job> job, const TimeSpec& timeSpec) const;
  // False when no job has the id.
  virtual bool WaitForJob(const std::string& id, const TimeSpec& timeSpec) const;
  // Waits for the jobs queued now that the test selects.
  virtual bool WaitForJobs(const EqualityTest& test, const TimeSpec& timeSpec) const;
  // True when nothing is pending or running; returns false as soon as one wait times out.
  virtual bool WaitForIdle(const TimeSpec& timeSpec) const;

  // Cancelling marks a job and never unlinks it. CancelJob is true when a job had the id.
  virtual bool CancelJob(const std::string& id);
  virtual void CancelJobs(const EqualityTest& test);
  virtual void CancelPendingJobs();
  virtual void CancelRunningJobs();
  virtual void CancelAllJobs();

  virtual Stats GetStats() const;
  // Zeroes the counters and records; the id and name stay.
  virtual void ResetStats();
  // Nothing pending or running, or not running at all.
  virtual bool IsIdle() const;

  std::size_t GetPendingJobCount() const;
  std::size_t GetRunningJobCount() const;
  // The run loop's id (its statistics carry the same): 32 lower-case hex digits of a random GUID.
  const std::string& GetId() const;

  // True when every job in the list completed within the limit. Takes no lock.
  static bool WaitForJobList(const JobList& jobs, const TimeSpec& timeSpec);
  static void CancelJobList(const JobList& jobs);

 protected:
  RefCounted::SharedPtr<State> state;

 private:
  bool Enqueue(const RefCounted::SharedPtr<Job>& job, bool front, bool wait,
               const TimeSpec& timeSpec);
};

// A unit of work. Held through shared pointers; a run loop holds one reference while the job sits
// in one of its lists. Subclasses override Execute and report failure with Fail. The state and
// disposition may be read and Cancel called from any thread; the rest belongs to the run loop and
// the job's own body.
class RunLoop::Job : public IntrusiveList<RunLoop::Job>::Node, public virtual RefCounted {
 public:
  using SharedPtr = RefCounted::SharedPtr<Job>;

  enum State : ui32 {
    Pending = 0,    // linked in a run loop's pending list
    Running = 1,    // taken by a runner
    Completed = 2,  // finished, or never queued
  };

  enum Disposition : ui32 {
    Unknown = 0,
    Cancelled = 1,
    Failed = 2,
    Succeeded = 3,
  };

  // A new job is Completed with disposition Unknown. Its id is the text of a fresh random GUID,
  // or the text given.
  Job();
  explicit Job(IdString id_);
  ~Job() override;

  // Jobs are usually freed on another thread than the one that made them: their memory comes
  // from a pool that serves that pattern without locks.
  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size) noexcept;

  // Called when a run loop accepts the job: keeps runLoopId, SetState (Pending), disposition
  // Unknown, completedEvent not signalled.
  virtual void Reset(const std::string& runLoopId);
  // Completed signals completedEvent.
  virtual void SetState(State state);
  virtual void Prologue(const std::atomic<bool>& done);
  virtual void Execute(const std::atomic<bool>& done) = 0;
  virtual void Epilogue(const std::atomic<bool>& done);

  // Cancelled, and cancelledEvent signalled, only while the disposition is Unknown.
  void Cancel();
  // Failed whatever the disposition was; keeps a copy of the exception.
  void Fail(const Exception& exception);
  // While the disposition is Unknown: Cancelled when done is raised, else Succeeded.
  void Succeed(const std::atomic<bool>& done);
  // done raised, or the job cancelled or failed: a body leaves early.
  bool IsStopRequested(const std::atomic<bool>& done) const;

  State GetState() const { return static_cast<State>(state.load(std::memory_order_acquire)); }
  Disposition GetDisposition() const {
    return static_cast<Disposition>(disposition.load(std::memory_order_acquire));
  }
  // The id of the run loop that accepted the job last; empty before the first.
  IdString GetRunLoopId() const;
  // The failure recorded by Fail, if any.
  std::optional<Exception> GetException() const;

  const IdString id;
  Event cancelledEvent;  // auto-reset
  Event completedEvent;  // manual-reset; run loops wait on it

 protected:
  // Stores the state without signalling completedEvent, even for Completed: a job that a run loop
  // must find acceptable while those waiting for its completion sleep on (a pipeline job handed
  // from one stage to the next).
  void StoreState(State state_);

 private:
  friend class RunLoop::State;

  // Takes a Completed job for a run loop (Pending at once); false when it is queued elsewhere.
  bool Claim();
  // Gives back a claim whose enqueue failed.
  void Unclaim();

  std::atomic<ui32> state{Completed};
  std::atomic<ui32> disposition{Unknown};
  mutable SpinLock fieldsLock;  // guards runLoopId and exception
  IdString runLoopId;
  std::unique_ptr<const Exception> exception;
  Job* nextArrival = nullptr;  // the job that arrived before it, while both are in arrivals
};

// A job that runs a callable. The callable should report failures with Fail.
class RunLoop::LambdaJob : public RunLoop::Job {
 public:
  using Function = RunLoop::LambdaFunction;

  // A fresh random-GUID id; 87 for an empty function.
  explicit LambdaJob(const Function& function_);

  // Calls the function unless a stop is requested.
  void Execute(const std::atomic<bool>& done) override;

 private:
  const Function function;
};

// Decides where a job waits and which one runs next. Called with the run loop's jobsMutex held;
// touches only the state's pending list. One policy may serve several run loops.
class RunLoop::JobExecutionPolicy : public virtual RefCounted {
 public:
  using SharedPtr = RefCounted::SharedPtr<JobExecutionPolicy>;

  // 87 for 0.
  explicit JobExecutionPolicy(std::size_t maxPendingJobs_);

  // Each enqueue throws -1 "RunLoop (%s) max jobs (%u) reached." when maxPendingJobs wait.
  virtual void EnqJob(RunLoop::State& state, Job* job) = 0;
  virtual void EnqJobFront(RunLoop::State& state, Job* job) = 0;
  // Unlinks and returns the job that runs next; null when none is pending.
  virtual Job* DeqJob(RunLoop::State& state) = 0;

  const std::size_t maxPendingJobs;

 protected:
  // The max-jobs failure when the pending list is full.
  void CheckCapacity(const RunLoop::State& state) const;
};

// First in, first out; EnqJobFront runs the job next.
class RunLoop::FIFOJobExecutionPolicy : public RunLoop::JobExecutionPolicy {
 public:
  explicit FIFOJobExecutionPolicy(std::size_t maxPendingJobs_);
  void EnqJob(RunLoop::State& state, Job* job) override;
  void EnqJobFront(RunLoop::State& state, Job* job) override;
  Job* DeqJob(RunLoop::State& state) override;
};

// Last in, first out; EnqJobFront also runs the job next.
class RunLoop::LIFOJobExecutionPolicy : public RunLoop::JobExecutionPolicy {
 public:
  explicit LIFOJobExecutionPolicy(std::size_t maxPendingJobs_);
  void EnqJob(RunLoop::State& state, Job* job) override;
  void EnqJobFront(RunLoop::State& state, Job* job) override;
  Job* DeqJob(RunLoop::State& state) override;
};

// Timing statistics of the jobs a run loop ran to success, in HRTimer ticks. A plain value: the
// run loop's copy is guarded by its jobsMutex and callers get copies.
class RunLoop::Stats : public Serializable {
 public:
  OSTREL_UTIL_DECLARE_HEAP(RunLoop::Stats, 16)

  // One timed job; an empty id when the record holds none. The id is kept as the job keeps
  // it, so that recording a job copies no string.
  class Job : public Serializable {
   public:
    OSTREL_UTIL_DECLARE_HEAP(RunLoop::Stats::Job, 64)

    IdString id;
    ui64 startTime = 0;
    ui64 endTime = 0;
    ui64 totalTime = 0;

    Job() = default;
    Job(IdString id_, ui64 startTime_, ui64 endTime_, ui64 totalTime_);
    Job(const Job&) = default;
    Job& operator=(const Job&) = default;

    void Reset();
    // Registers "RunLoop::Stats::Job" for the readers that create objects by type name.
    static void StaticInit();

    std::size_t Size() const override;
    const char* Type() const override;
    ui16 Version() const override;
    void Read(const TextHeader& header, const JSON::Object& object) override;
    void Read(const TextHeader& header, const pugi::xml_node& node) override;
    void Read(const BinHeader& header, Serializer& serializer) override;
    void Write(JSON::Object& object) const override;
    void Write(pugi::xml_node& node) const override;
    void Write(Serializer& serializer) const override;
  };

  std::string id;
  std::string name;
  std::size_t totalJobs = 0;
  ui64 totalJobTime = 0;  // wraps modulo 2^64
  Job lastJob;
  Job minJob;
  Job maxJob;

  Stats() = default;
  Stats(std::string id_, std::string name_);
  Stats(const Stats&) = default;
  Stats& operator=(const Stats&) = default;

  // Counts the job when its disposition is Succeeded; a tie keeps the earlier minimum and maximum.
  void Update(const RunLoop::Job& job, ui64 start, ui64 end);
  // Zeroes the counters and records; id and name stay.
  void Reset();
  // Registers "RunLoop::Stats".
  static void StaticInit();

  std::size_t Size() const override;
  const char* Type() const override;
  ui16 Version() const override;
  // The JSON form leaves the three job records out.
  void Read(const TextHeader& header, const JSON::Object& object) override;
  void Read(const TextHeader& header, const pugi::xml_node& node) override;
  void Read(const BinHeader& header, Serializer& serializer) override;
  void Write(JSON::Object& object) const override;
  void Write(pugi::xml_node& node) const override;
  void Write(Serializer& serializer) const override;
};

// The queue of a run loop, shared by the run loop and its runners. A runner takes a job with
// DeqJob and hands it to RunJob, which drives it and finishes it. Members that are neither const
// nor atomic are guarded by jobsMutex, which is re-entrant.
class RunLoop::State : public virtual RefCounted {
 public:
  OSTREL_UTIL_DECLARE_HEAP(RunLoop::State, 256)

  // A fresh random-GUID id; 87 for a null policy.
  State(const std::string& name_, RefCounted::SharedPtr<JobExecutionPolicy> policy);
  // Completes the jobs still pending as cancelled.
  ~State() override;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The next job, linked into runningJobs; null when done is raised, when paused or nothing is
  // pending without wait. With wait, sleeps while paused or empty.
  RefCounted::SharedPtr<Job> DeqJob(bool wait);
  // Counts the job in the statistics, unlinks it, completes it and drops the list's reference.
  void FinishedJob(Job& job, ui64 startTicks, ui64 endTicks);
  // Drives a job taken by DeqJob through Prologue, Execute and Epilogue, timing it, unless a stop
  // is requested, then finishes it. A job that throws is failed and the failure logged.
  void RunJob(Job& job);
  // For runners that leave each job in runningJobs, whose reference keeps it, while they run it
  // (rather than holding one of their own, as DeqJob's caller does): RunJob, then, under the
  // same hold of jobsMutex that finishes the job, takes the next one as DeqJob without wait does,
  // or null; a runner that serves the loop alone thus locks once a job.
  Job* RunJobAndTakeNext(Job& job);
  // The part of a stop that follows raising done, under jobsMutex: cancels the running jobs when
  // asked, calls wakeRunners, releases runners parked on pause, completes the pending jobs as
  // cancelled when asked, and wakes everybody waiting for idleness.
  void StopJobs(bool cancelRunningJobs, bool cancelPendingJobs,
                const std::function<void()>& wakeRunners);
  // Takes a Completed job into the pending list (the enqueue of RunLoop; takes jobsMutex). When a
  // runner sleeps waiting for a job, returns this state, held, for the caller to wake one on
  // jobsNotEmpty once the lock is let go (the job may run then and its owner let the run loop
  // go); null otherwise, so that the common enqueue leaves the state's count alone.
  // With a policy that takes arrivals, a job for the back goes to arrivals without the lock.
  RefCounted::SharedPtr<State> AcceptJob(Job& job, bool front);
  // Moves the jobs in arrivals to the back of pendingJobs, in the order they came. Under
  // jobsMutex; whoever walks, counts or drains pendingJobs calls it first.
  void TakeArrivals() noexcept;
  // True while jobs wait in arrivals.
  bool HasArrivals() const noexcept { return arrivals.load() != nullptr; }

  const std::string id;
  const std::string name;
  const RefCounted::SharedPtr<JobExecutionPolicy> jobExecutionPolicy;
  // The policy is the library's first-in-first-out one without a limit, which needs no decision
  // for a job at the back: such jobs go to arrivals, so that an enqueue never takes jobsMutex
  // from a runner (the lock then stays with the runners, and the lists' cache lines with them).
  const bool takesArrivals;
  std::atomic<bool> done{false};
  // Runners waiting on jobsNotEmpty. Changed under jobsMutex; read without it by an arrival.
  std::atomic<std::size_t> sleepingRunners{0};
  // The members above change seldom and are read at every job; those below change at every job.
  CacheLineGap readMostly;
  // Jobs that arrived without the lock, the last first (linked by Job::nextArrival).
  std::atomic<Job*> arrivals{nullptr};
  CacheLineGap arrivalsApart;  // written by enqueuers, while the runners write the lists
  IntrusiveList<Job> pendingJobs;
  IntrusiveList<Job> runningJobs;
  Stats stats;
  Mutex jobsMutex;
  Condition jobsNotEmpty;
  Condition idle;
  bool paused = false;
  Condition notPaused;

 private:
  // Puts an accepted job into arrivals; the state, held, when a runner sleeps (see AcceptJob).
  RefCounted::SharedPtr<State> Arrive(Job& job);
  // Every job the policy still yields, cancelled and finished untimed. Under jobsMutex.
  void CompletePendingJobs();
  // The runner protocol's hooks, timed, unless a stop is requested (then both ticks stay 0).
  void Drive(Job& job, ui64& start, ui64& end);
};

// Selects jobs for the queries, waits and cancels that take a test.
class RunLoop::EqualityTest {
 public:
  virtual ~EqualityTest() = default;
  virtual bool operator()(const Job& job) const = 0;
};

// Prepares each job-queue worker thread: InitializeWorker when it starts, UninitializeWorker
// when it ends, both on that thread.
class RunLoop::WorkerInitializer {
 public:
  virtual ~WorkerInitializer() = default;
  virtual void InitializeWorker() = 0;
  virtual void UninitializeWorker() = 0;

  // Calls both around its scope; does nothing for a null initializer.
  class Guard {
   public:
    explicit Guard(WorkerInitializer* initializer_) : initializer(initializer_) {
      if (initializer != nullptr) initializer->InitializeWorker();
    }
    ~Guard() {
      if (initializer != nullptr) initializer->UninitializeWorker();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    WorkerInitializer* const initializer;
  };
};

}  // namespace util
}  // namespace ostrel
