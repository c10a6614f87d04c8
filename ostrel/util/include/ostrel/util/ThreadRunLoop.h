#pragma once
// ThreadRunLoop: a run loop whose jobs run on the thread that calls Start, one at a time, until
// Stop. The thread reaper and the process's main run loop are thread run loops.
// Threading: Start blocks its caller, who alone runs the jobs; any thread may call Stop, enqueue
// and query. It counts as running from construction until Stop.

#include <string>

#include "ostrel/util/RunLoop.h"

namespace ostrel {
namespace util {

class ThreadRunLoop : public RunLoop {
 public:
  // 87 for a null policy.
  ThreadRunLoop(const std::string& name, RefCounted::SharedPtr<JobExecutionPolicy> policy);

  // Takes and runs jobs, sleeping while none is pending, until Stop.
  void Start() override;
  // Makes Start return after its current job, without waiting for it; also releases a Start
  // parked while the loop is paused. Pending jobs stay for the next Start unless
  // cancelPendingJobs completes them as cancelled.
  void Stop(bool cancelRunningJobs, bool cancelPendingJobs) override;
  // True until Stop (so also before the first Start).
  bool IsRunning() const override;
};

}  // namespace util
}  // namespace ostrel
