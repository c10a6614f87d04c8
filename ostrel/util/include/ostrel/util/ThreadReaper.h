#pragma once
// ThreadReaper: the process-wide thread on which finished workers are joined and deleted, so that
// a worker can end its own life without waiting for itself. Any thread may hand a Thread over;
// reaping runs one at a time, in hand-over order, on the reaper's own thread. Created on first
// use and never destroyed.

#include "ostrel/util/RefCounted.h"
#include "ostrel/util/Singleton.h"
#include "ostrel/util/Thread.h"
#include "ostrel/util/TimeSpec.h"

namespace ostrel {
namespace util {

class ThreadRunLoop;

class ThreadReaper : public Thread, public Singleton<ThreadReaper> {
 public:
  // Takes ownership of thread (null does nothing) and, without waiting, queues its reaping:
  // wait for it as Thread::Wait does with the timeout, then delete it. A worker hands itself over
  // with Infinite as the last act of its Run. A thread still running when the timeout ends is
  // never deleted (it would run over freed memory): it is left to the process.
  void ReapThread(Thread* thread, const TimeSpec& timeout = TimeSpec::Infinite);

 private:
  friend struct DefaultInstanceCreator<ThreadReaper>;

  // Builds the run loop, then starts the thread at priority "low".
  ThreadReaper();
  ~ThreadReaper() override;
  // Runs the loop's jobs until it is stopped.
  void Run() override;

  // "ThreadReaper", first in first out, no limit on pending jobs.
  const RefCounted::SharedPtr<ThreadRunLoop> runLoop;
};

}  // namespace util
}  // namespace ostrel
