#include "ostrel/util/RunLoopScheduler.h"

#include <algorithm>
#include <iterator>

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
  jobs.clear();
}

std::string RunLoopScheduler::ScheduleRunLoopJob(RefCounted::SharedPtr<RunLoop::Job> job,
                                                 const TimeSpec& delay, RunLoop& runLoop) {
  if (!job || delay.IsInfinite()) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  std::string id = job->id;
  const TimeSpec deadline = GetMonotonicTime() + delay;
  Schedule(RefCounted::SharedPtr<JobInfo>(new RunLoopJobInfo(std::move(job), deadline, runLoop)),
           delay);
  return id;
}

void RunLoopScheduler::Schedule(RefCounted::SharedPtr<JobInfo> jobInfo, const TimeSpec& delay) {
  LockGuard<Mutex> guard(mutex);
  // Strictly earlier only: an entry due with the head rides on the head's alarm.
  const bool earliest = jobs.empty() || jobs.front()->deadline > jobInfo->deadline;
  jobs.push_back(std::move(jobInfo));
  std::push_heap(jobs.begin(), jobs.end(), &JobInfo::Compare);
  if (earliest) {
    timer.Stop();
    timer.Start(delay, false);
  }
}

void RunLoopScheduler::CancelJob(const std::string& jobId) {
  LockGuard<Mutex> guard(mutex);
  if (jobs.empty()) return;
  const TimeSpec head = jobs.front()->deadline;
  const auto found = std::find_if(jobs.rbegin(), jobs.rend(), [&jobId](const auto& jobInfo) {
    return jobInfo->job->id == jobId;
  });
  if (found != jobs.rend()) RemoveAt(static_cast<std::size_t>(jobs.rend() - found) - 1);
  Rearm(head);
}

void RunLoopScheduler::CancelRunLoopJobs(const std::string& id) {
  LockGuard<Mutex> guard(mutex);
  if (jobs.empty()) return;
  const TimeSpec head = jobs.front()->deadline;
  jobs.erase(std::remove_if(jobs.begin(), jobs.end(),
                            [&id](const auto& jobInfo) { return jobInfo->GetRunLoopId() == id; }),
             jobs.end());
  std::make_heap(jobs.begin(), jobs.end(), &JobInfo::Compare);
  Rearm(head);
}

void RunLoopScheduler::RemoveAt(std::size_t index) {
  const std::size_t last = jobs.size() - 1;
  if (index != last) {
    jobs[index] = std::move(jobs[last]);
    jobs.pop_back();
    // The moved entry goes up when it is earlier than its parent (a heap's prefix is a heap),
    // else down towards its earliest child.
    std::push_heap(jobs.begin(), jobs.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                   &JobInfo::Compare);
    for (std::size_t child = 2 * index + 1; child < jobs.size(); child = 2 * index + 1) {
      if (child + 1 < jobs.size() && JobInfo::Compare(jobs[child], jobs[child + 1])) ++child;
      if (!JobInfo::Compare(jobs[index], jobs[child])) break;
      std::swap(jobs[index], jobs[child]);
      index = child;
    }
  } else {
    jobs.pop_back();
  }
}

void RunLoopScheduler::Rearm(const TimeSpec& previousHead) {
  if (!jobs.empty() && jobs.front()->deadline != previousHead) {
    ArmFor(timer, jobs.front()->deadline, GetMonotonicTime());
  }
}

void RunLoopScheduler::Alarm(Timer&) {
  LockGuard<Mutex> guard(mutex);
  const TimeSpec now = GetMonotonicTime();
  while (!jobs.empty() && !(jobs.front()->deadline > now)) {
    std::pop_heap(jobs.begin(), jobs.end(), &JobInfo::Compare);
    const RefCounted::SharedPtr<JobInfo> due = std::move(jobs.back());
    jobs.pop_back();
    try {
      due->EnqJob();
    }
    OSTREL_UTIL_CATCH_AND_LOG
  }
  if (!jobs.empty()) ArmFor(timer, jobs.front()->deadline, now);
}

}  // namespace util
}  // namespace ostrel
