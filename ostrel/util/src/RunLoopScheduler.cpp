/*
 * Holds jobs back until their delay has passed, then enqueues each on its run loop. The entries
 * form a binary heap in jobs, earliest deadline at the front, and a single timer is set for that
 * front entry; its Alarm takes out what is due and sets the timer for the next. byJobId finds
 * entries by job id through raw pointers, and each entry knows its own place through heapIndex, so
 * the heap, the index and heapIndex have to change together under mutex.
 */
#include "ostrel/util/RunLoopScheduler.h"

#include <utility>
#include <vector>

#include "ostrel/util/Exception.h"
#include "ostrel/util/LockGuard.h"
#include "ostrel/util/LoggerMgr.h"
#include "winsys/errors.h"

namespace ostrel {
namespace util {

namespace {

// Arms the timer for the entry due at deadline. A huge delay saturates its deadline to
// Infinite, which never falls due: the timer is left as it is, and an alarm that it still gives
// finds nothing due.
void ArmFor(Timer& timer, const TimeSpec& deadline, const TimeSpec& now) {
  if (!deadline.IsInfinite()) timer.Start(deadline - now, false);
}

}  // namespace

OSTREL_UTIL_IMPLEMENT_HEAP(RunLoopScheduler::RunLoopJobInfo)

RunLoopScheduler::RunLoopJobInfo::RunLoopJobInfo(RefCounted::SharedPtr<RunLoop::Job> job_,
                                                 const TimeSpec& deadline_, RunLoop& runLoop_)
    : JobInfo(std::move(job_), deadline_), runLoop(runLoop_), runLoopId(runLoop_.GetId()) {}

void RunLoopScheduler::RunLoopJobInfo::EnqJob() { runLoop.EnqJob(job, false, TimeSpec::Infinite); }

RunLoopScheduler::RunLoopScheduler() : timer(*this, "RunLoopScheduler", true) {}

RunLoopScheduler::~RunLoopScheduler() {
  LockGuard<Mutex> guard(mutex);
  timer.Stop();
  // The index goes first: its keys are views of ids held by the jobs, which clearing the heap may
  // free.
  byJobId.clear();
  jobs.clear();
}

IdString RunLoopScheduler::ScheduleRunLoopJob(RefCounted::SharedPtr<RunLoop::Job> job,
                                              const TimeSpec& delay, RunLoop& runLoop) {
  if (!job || delay.IsInfinite()) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  IdString id = job->id;
  const TimeSpec deadline = GetMonotonicTime() + delay;
  Schedule(RefCounted::SharedPtr<JobInfo>(new RunLoopJobInfo(std::move(job), deadline, runLoop)),
           delay);
  return id;
}

void RunLoopScheduler::Schedule(RefCounted::SharedPtr<JobInfo> jobInfo, const TimeSpec& delay) {
  LockGuard<Mutex> guard(mutex);
  // Strictly earlier only: an entry due with the head rides on the head's alarm.
  const bool earliest = jobs.empty() || jobs.front()->deadline > jobInfo->deadline;
  JobInfo* entry = jobInfo.Get();
  jobs.push_back(std::move(jobInfo));
  entry->heapIndex = jobs.size() - 1;
  try {
    byJobId.emplace(entry->job->id.View(), entry);
  } catch (...) {
    // The entry has not been sifted yet, so it is still the last one and pop_back takes out the
    // right one.
    jobs.pop_back();
    throw;
  }
  SiftUp(entry->heapIndex);
  if (earliest) {
    timer.Stop();
    timer.Start(delay, false);
  }
}

void RunLoopScheduler::CancelJob(const IdString& jobId) {
  LockGuard<Mutex> guard(mutex);
  if (jobs.empty()) return;
  // Kept by value: RemoveAt may free the front entry, and Rearm needs the old deadline to tell
  // whether the head changed.
  const TimeSpec head = jobs.front()->deadline;
  // Of several entries of one job, the one placed last in the heap goes.
  const auto range = byJobId.equal_range(jobId.View());
  JobInfo* found = nullptr;
  for (auto it = range.first; it != range.second; ++it) {
    if (found == nullptr || it->second->heapIndex > found->heapIndex) found = it->second;
  }
  if (found != nullptr) RemoveAt(found->heapIndex);
  Rearm(head);
}

void RunLoopScheduler::CancelRunLoopJobs(const std::string& id) {
  LockGuard<Mutex> guard(mutex);
  if (jobs.empty()) return;
  const TimeSpec head = jobs.front()->deadline;
  std::vector<RefCounted::SharedPtr<JobInfo>> kept;
  // Reserved up front, so that no push_back below has to allocate, and perhaps throw, with half of
  // the entries moved out.
  kept.reserve(jobs.size());
  for (RefCounted::SharedPtr<JobInfo>& entry : jobs) {
    if (entry->GetRunLoopId() != id) {
      kept.push_back(std::move(entry));
      continue;
    }
    const auto range = byJobId.equal_range(entry->job->id.View());
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == entry.Get()) {
        byJobId.erase(it);
        break;
      }
    }
  }
  jobs.swap(kept);
  for (std::size_t i = 0; i < jobs.size(); ++i) jobs[i]->heapIndex = i;
  // Rebuilds the heap from the last parent back to the root: with 5 entries, i takes the values 1
  // and 0.
  for (std::size_t i = jobs.size() / 2; i-- > 0;) SiftDown(i);
  Rearm(head);
}

RefCounted::SharedPtr<RunLoopScheduler::JobInfo> RunLoopScheduler::RemoveAt(std::size_t index) {
  RefCounted::SharedPtr<JobInfo> removed = std::move(jobs[index]);
  const auto range = byJobId.equal_range(removed->job->id.View());
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == removed.Get()) {
      byJobId.erase(it);
      break;
    }
  }
  const std::size_t last = jobs.size() - 1;
  // When the last entry is the one removed, its slot is already empty and there is nothing to move
  // into the gap.
  if (index != last) {
    JobInfo* moved = jobs[last].Get();
    Place(index, std::move(jobs[last]));
    jobs.pop_back();
    // The moved entry goes up when it is earlier than its parent, else down.
    SiftUp(index);
    SiftDown(moved->heapIndex);
  } else {
    jobs.pop_back();
  }
  return removed;
}

void RunLoopScheduler::SiftUp(std::size_t index) {
  while (index > 0) {
    const std::size_t parent = (index - 1) / 2;
    if (!JobInfo::Compare(jobs[parent], jobs[index])) return;
    RefCounted::SharedPtr<JobInfo> moving = std::move(jobs[index]);
    Place(index, std::move(jobs[parent]));
    Place(parent, std::move(moving));
    index = parent;
  }
}

void RunLoopScheduler::SiftDown(std::size_t index) {
  for (std::size_t child = 2 * index + 1; child < jobs.size(); child = 2 * index + 1) {
    // Picks the earlier of the two children, so that the one moved up can stand above its sibling;
    // index 1 has children 3 and 4.
    if (child + 1 < jobs.size() && JobInfo::Compare(jobs[child], jobs[child + 1])) ++child;
    if (!JobInfo::Compare(jobs[index], jobs[child])) return;
    RefCounted::SharedPtr<JobInfo> moving = std::move(jobs[index]);
    Place(index, std::move(jobs[child]));
    Place(child, std::move(moving));
    index = child;
  }
}

void RunLoopScheduler::Place(std::size_t index, RefCounted::SharedPtr<JobInfo> entry) {
  entry->heapIndex = index;
  jobs[index] = std::move(entry);
}

void RunLoopScheduler::Rearm(const TimeSpec& previousHead) {
  // An unchanged head deadline keeps its running alarm. With an empty heap the timer is left
  // alone, and Alarm then finds nothing to do.
  if (!jobs.empty() && jobs.front()->deadline != previousHead) {
    ArmFor(timer, jobs.front()->deadline, GetMonotonicTime());
  }
}

void RunLoopScheduler::Alarm(Timer&) {
  LockGuard<Mutex> guard(mutex);
  const TimeSpec now = GetMonotonicTime();
  // One reading of the clock serves the whole pass: with now at 100 and deadlines 90, 100 and 120,
  // the first two go and the timer is set for 20.
  while (!jobs.empty() && !(jobs.front()->deadline > now)) {
    const RefCounted::SharedPtr<JobInfo> due = RemoveAt(0);
    try {
      // The entry is already out of the heap, so one whose enqueue throws is logged and not tried
      // again, and the loop goes on to the next.
      due->EnqJob();
    }
    OSTREL_UTIL_CATCH_AND_LOG
  }
  if (!jobs.empty()) ArmFor(timer, jobs.front()->deadline, now);
}

}  // namespace util
}  // namespace ostrel
