#include "ostrel/util/ThreadReaper.h"

#include "RunLoopInternal.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/ThreadRunLoop.h"

namespace ostrel {
namespace util {

ThreadReaper::ThreadReaper()
    : runLoop(new ThreadRunLoop("ThreadReaper", detail::UnlimitedFifo())) {
  Create(PRIORITY_LOW, NO_AFFINITY);
}

// Never runs: the reaper lives as long as the process.
ThreadReaper::~ThreadReaper() = default;

void ThreadReaper::Run() { runLoop->Start(); }

void ThreadReaper::ReapThread(Thread* thread, const TimeSpec& timeout) {
  if (thread == nullptr) return;
  runLoop->EnqJob(
      [thread, timeout](RunLoop::Job& job, const std::atomic<bool>&) {
        // A job body never throws: a failed wait (a thread never started) is the job's failure,
        // and the Thread stays, as it does when its thread outlives the timeout.
        try {
          if (thread->Wait(timeout)) delete thread;
        } catch (const Exception& exception) {
          job.Fail(exception);
        }
      },
      false, TimeSpec::Infinite);
}

}  // namespace util
}  // namespace ostrel
