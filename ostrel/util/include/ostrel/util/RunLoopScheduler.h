#pragma once
// RunLoopScheduler: holds jobs until their deadline, then hands each to the run loop it targets.
// The entries wait in a heap ordered by deadline (monotonic clock) and share one re-entrant
// Timer, always armed for the earliest; its alarm enqueues every entry that has fallen due.
// Threading: any thread may schedule and cancel; alarms run on timer pool workers. One mutex
// guards the entries and every start and stop of the timer; the targets' enqueues run under it,
// so a target must not call back into this scheduler from its enqueue. Target run loops must
// outlive their entries. Destruction drops the waiting entries unrun and waits for a running
// alarm.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ostrel/util/Heap.h"
#include "ostrel/util/IdString.h"
#include "ostrel/util/Mutex.h"
#include "ostrel/util/Pipeline.h"
#include "ostrel/util/RefCounted.h"
#include "ostrel/util/RunLoop.h"
#include "ostrel/util/TimeSpec.h"
#include "ostrel/util/Timer.h"

namespace ostrel {
namespace util {

class RunLoopScheduler : public Timer::Callback {
 public:
  class JobInfo;
  class RunLoopJobInfo;
  class PipelineJobInfo;

  RunLoopScheduler();
  ~RunLoopScheduler() override;
  RunLoopScheduler(const RunLoopScheduler&) = delete;
  RunLoopScheduler& operator=(const RunLoopScheduler&) = delete;

  // Enqueues job on runLoop (without waiting) once delay has passed; returns the job's id. The
  // job must then be in a state that the run loop's EnqJob accepts. 87 for a null job or
  // Infinite.
  IdString ScheduleRunLoopJob(RefCounted::SharedPtr<RunLoop::Job> job, const TimeSpec& delay,
                              RunLoop& runLoop);
  // Enqueues job on pipeline (without waiting) once delay has passed; returns the job's id. The
  // job's passage must then be over (Pipeline::EnqJob). 87 for a null job or Infinite.
  IdString SchedulePipelineJob(RefCounted::SharedPtr<Pipeline::Job> job, const TimeSpec& delay,
                               Pipeline& pipeline);
  // Removes one waiting entry whose job has the id, if any, in logarithmic time.
  void CancelJob(const IdString& jobId);
  // Removes every waiting entry that targets the run loop (or pipeline) with the id.
  void CancelRunLoopJobs(const std::string& id);

  // Enqueues the entries that have fallen due and re-arms the timer for the next one. Never
  // throws: an entry whose enqueue fails is logged and dropped.
  void Alarm(Timer& timer) override;

 private:
  // Adds an entry due delay from now, re-arming the timer when it becomes the earliest.
  void Schedule(RefCounted::SharedPtr<JobInfo> jobInfo, const TimeSpec& delay);
  // Under mutex: takes the entry at index out of the heap and the index, in logarithmic time.
  RefCounted::SharedPtr<JobInfo> RemoveAt(std::size_t index);
  // Under mutex: restores the heap order around index, moving its entry up or down.
  void SiftUp(std::size_t index);
  void SiftDown(std::size_t index);
  // Under mutex: puts entry at index and records its place there.
  void Place(std::size_t index, RefCounted::SharedPtr<JobInfo> entry);
  // Under mutex, after removals: re-arms the timer when the earliest deadline is no longer
  // previousHead.
  void Rearm(const TimeSpec& previousHead);

  std::vector<RefCounted::SharedPtr<JobInfo>> jobs;  // a heap: the earliest deadline at front
  // The waiting entries by their job's id; a key views the id of the job its entry holds.
  std::unordered_multimap<std::string_view, JobInfo*> byJobId;
  Mutex mutex;
  // Last, so that it goes first: its destruction waits for a running alarm while the entries
  // and the mutex are still in place.
  Timer timer;
};

// One scheduled job and where it goes.
class RunLoopScheduler::JobInfo : public virtual RefCounted {
 public:
  JobInfo(RefCounted::SharedPtr<RunLoop::Job> job_, const TimeSpec& deadline_)
      : job(std::move(job_)), deadline(deadline_) {}

  // The id of the run loop (or pipeline) the entry targets.
  virtual const std::string& GetRunLoopId() const = 0;
  // Hands the job to its target without waiting.
  virtual void EnqJob() = 0;

  // The heap order: true when a falls due after b.
  static bool Compare(const RefCounted::SharedPtr<JobInfo>& a,
                      const RefCounted::SharedPtr<JobInfo>& b) {
    return a->deadline > b->deadline;
  }

  const RefCounted::SharedPtr<RunLoop::Job> job;
  const TimeSpec deadline;  // on the GetMonotonicTime scale

 private:
  friend class RunLoopScheduler;
  std::size_t heapIndex = 0;  // the entry's place in the scheduler's heap, kept by the scheduler
};

class RunLoopScheduler::RunLoopJobInfo : public RunLoopScheduler::JobInfo {
 public:
  OSTREL_UTIL_DECLARE_HEAP(RunLoopScheduler::RunLoopJobInfo, 256)

  RunLoopJobInfo(RefCounted::SharedPtr<RunLoop::Job> job_, const TimeSpec& deadline_,
                 RunLoop& runLoop_);

  const std::string& GetRunLoopId() const override { return runLoopId; }
  void EnqJob() override;

 private:
  RunLoop& runLoop;
  const std::string runLoopId;  // the run loop's id, which never changes
};

}  // namespace util
}  // namespace ostrel
