/*
 * Tests the life of a Thread object: creation with a name, priority and affinity, the run itself,
 * exit functions, waiting and reuse. Probe records from inside Run what the kernel reports for its
 * thread, then signals running and, if asked, holds until release. Tests read those records after
 * a successful Wait, when Run has finished writing them. Exit functions are registered for the
 * whole process, so the recorders filter by the handle of the thread under test.
 */
#include "ostrel/util/Thread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RunLoopTestUtil.h"
#include "ostrel/util/Event.h"
#include "ostrel/util/Exception.h"

namespace ostrel {
namespace util {
namespace {

using test::ThrownCode;

// Records what its thread saw, and optionally holds Run until released.
class Probe : public Thread {
 public:
  explicit Probe(std::string name_ = std::string(), bool hold_ = false)
      : Thread(std::move(name_)), hold(hold_) {}

  void Run() override {
    ++runs;
    exitedInRun = IsExited();
    tid = gettid();
    errno = 0;
    // On Linux a nice value belongs to a single thread, so passing the thread id reads this
    // thread's value and not that of the process's main thread.
    nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    cpu_set_t set;
    CPU_ZERO(&set);
    // Process id 0 means the calling thread, so this is the mask in force while Run executes.
    sched_getaffinity(0, sizeof set, &set);
    processors = set;
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::getline(comm, name);
    // Signalled after the records are written, so a test that has waited for it may read them
    // while Run is still held.
    running.Signal();
    if (hold) release.Wait(TimeSpec::Infinite);
  }

  const bool hold;
  Event running{true, 0};
  Event release{true, 0};
  std::atomic<int> runs{0};
  // Starts with the value the test rejects, so a Run that never happened cannot pass for a good
  // one.
  bool exitedInRun = true;
  pid_t tid = 0;
  int nice = 0;
  cpu_set_t processors{};
  std::string name;  // as the system shows it
};

// The process id is also the main thread's id, so this gives the nice value of the thread that
// normally runs the tests and from which new threads inherit theirs.
int OwnNice() {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
}

TEST(Thread, RunsOnceOnANewThreadAndWaitReportsItsEnd) {
  Probe probe("", true);
  EXPECT_TRUE(probe.IsExited());
  EXPECT_EQ(probe.GetHandle(), nullptr);
  // Before the first Create there is no handle to wait on, so Wait throws instead of returning
  // false.
  EXPECT_EQ(ThrownCode([&] { probe.Wait(TimeSpec::Zero); }), 6);

  probe.Create();
  EXPECT_FALSE(probe.IsExited());
  ASSERT_TRUE(probe.running.Wait(TimeSpec::Infinite));
  // A zero limit merely polls: false while the thread is held, true once it has ended.
  EXPECT_FALSE(probe.Wait(TimeSpec::Zero));
  const TimeSpec start = GetMonotonicTime();
  EXPECT_FALSE(probe.Wait(TimeSpec::FromMilliseconds(20)));
  EXPECT_GE((GetMonotonicTime() - start).ToMilliseconds(), 20);
  probe.release.Signal();
  EXPECT_TRUE(probe.Wait(TimeSpec::Infinite));
  EXPECT_TRUE(probe.Wait(TimeSpec::Zero));
  EXPECT_TRUE(probe.IsExited());
  EXPECT_FALSE(probe.exitedInRun);
  EXPECT_EQ(probe.runs, 1);
  EXPECT_EQ(probe.GetId(), static_cast<ui32>(probe.tid));
  EXPECT_NE(probe.tid, gettid());

  // Again, once ended: a new thread with a new handle.
  Thread::Handle* const first = probe.GetHandle();
  // Both events are still signalled from the first run. Left that way, the second run would not be
  // held and running would say nothing about it.
  probe.release.Reset();
  probe.running.Reset();
  probe.Create();
  probe.release.Signal();
  EXPECT_TRUE(probe.Wait(TimeSpec::Infinite));
  EXPECT_EQ(probe.runs, 2);
  EXPECT_NE(probe.GetHandle(), first);
}

TEST(Thread, NamesAreVisibleToTheSystemCutToFifteenBytes) {
  // The system keeps 15 bytes of a name. In the last case 14 letters are followed by a character
  // in bytes 15 and 16, so cutting at 15 would split it and 14 bytes remain.
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {
      {"Console", "Console"},
      {"exactly15bytes_", "exactly15bytes_"},
      {"GlobalLoggerMgr-12", "GlobalLoggerMgr"},
      // A two-byte character that would straddle the cut is left out whole.
      {"abcdefghijklmn\xc3\xa9", "abcdefghijklmn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe(c.name);
    probe.Create();
    EXPECT_TRUE(probe.Wait(TimeSpec::Infinite));
    EXPECT_EQ(probe.name, c.shown);
    // Shortening affects what the system shows; the object keeps its full name.
    EXPECT_EQ(probe.GetName(), c.name);
  }
}

TEST(Thread, PriorityIsInPlaceBeforeRun) {
  const int base = OwnNice();
  // Lower priorities add to the nice value, capped at 19: a base of 0 gives 0, 5, 10 and 19, while
  // a base of 12 gives 12, 17, 19 and 19. Raising a nice value needs no privilege on Linux.
  const struct {
    i32 priority;
    int nice;
  } cases[] = {
      {Thread::PRIORITY_NORMAL, base},
      {Thread::PRIORITY_LOW, std::min(base + 5, 19)},
      {Thread::PRIORITY_LOWEST, std::min(base + 10, 19)},
      {Thread::PRIORITY_IDLE, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priority);
    Probe probe;
    probe.Create(c.priority);
    EXPECT_TRUE(probe.Wait(TimeSpec::Infinite));
    EXPECT_EQ(probe.nice, c.nice);
  }
  EXPECT_EQ(Thread::GetPriorityRange(), std::make_pair(-15, 15));
}

TEST(Thread, AffinityIsTheProcessorModuloThirtyTwo) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  // The bound case asks for processor 33, and 33 % 32 = 1, so processor 1 must be usable.
  if (!CPU_ISSET(1, &allowed)) GTEST_SKIP() << "processor 1 is not available here";

  Probe any;
  any.Create(Thread::PRIORITY_NORMAL, Thread::NO_AFFINITY);
  EXPECT_TRUE(any.Wait(TimeSpec::Infinite));
  // Without an affinity the new thread keeps the mask inherited from its creator.
  EXPECT_TRUE(CPU_EQUAL(&any.processors, &allowed));

  Probe bound;
  bound.Create(Thread::PRIORITY_NORMAL, 33);
  EXPECT_TRUE(bound.Wait(TimeSpec::Infinite));
  EXPECT_EQ(CPU_COUNT(&bound.processors), 1);
  EXPECT_TRUE(CPU_ISSET(1, &bound.processors));
}

TEST(Thread, FailedPriorityOrAffinityStopsTheThreadBeforeRun) {
  // An unknown priority, and a processor the machine does not have (one merely outside this
  // process's own affinity can still be chosen).
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  ASSERT_GT(configured, 0);
  // Processors are numbered from 0, so with 8 configured, 8 is the first missing one. The cap at
  // 32 marks machines where affinity modulo 32 leaves no missing number to ask for.
  const ui32 missing = static_cast<ui32>(std::min(configured, 32L));

  const struct {
    i32 priority;
    ui32 affinity;
    OSTREL_UTIL_ERROR_CODE code;
  } cases[] = {
      {16, Thread::NO_AFFINITY, 87},
      {-16, Thread::NO_AFFINITY, 87},
      {Thread::PRIORITY_NORMAL, missing, 87},
  };
  for (const auto& c : cases) {
    if (c.affinity == 32) continue;  // every processor number is taken
    SCOPED_TRACE(c.priority);
    // The object goes right after the failure: the thread must not touch it any more.
    auto probe = std::make_unique<Probe>();
    EXPECT_EQ(ThrownCode([&] { probe->Create(c.priority, c.affinity); }), c.code);
    EXPECT_EQ(probe->runs, 0);
    EXPECT_TRUE(probe->IsExited());
    // A probe that was never created would throw here. After a failed Create the thread has
    // existed and is already over, so Wait succeeds at once.
    EXPECT_TRUE(probe->Wait(TimeSpec::Zero));
    probe.reset();
  }
}

// Exit functions are process-wide: these record only the thread under test.
std::atomic<Thread::Handle*> exitTarget{nullptr};
// Dereferenced once a handle has matched exitTarget, so it must be set before exitTarget is.
std::atomic<Thread*> exitTargetThread{nullptr};
std::mutex exitCallsMutex;
std::vector<std::string> exitCalls;

// Called on the thread that is ending. Other threads pass through the same exit functions, and the
// handle check drops them before the list is touched.
void RecordExit(const char* which, Thread::Handle* handle) {
  if (handle != exitTarget.load()) return;
  std::lock_guard<std::mutex> guard(exitCallsMutex);
  exitCalls.push_back(std::string(which) +
                      (exitTargetThread.load()->IsExited() ? " exited" : " running"));
}
// An exit function receives nothing but the handle, so two separate functions are needed to tell
// the calls apart.
void ExitA(Thread::Handle* handle) { RecordExit("A", handle); }
void ExitB(Thread::Handle* handle) { RecordExit("B", handle); }
void ExitNothing(Thread::Handle*) {}

TEST(Thread, ExitFunctionsRunInOrderAfterRunBeforeTheEnd) {
  EXPECT_EQ(ThrownCode([] { Thread::AddExitFunc(nullptr); }), 87);
  // Once per process: the list is never shrunk.
  static const bool added = (Thread::AddExitFunc(&ExitA), Thread::AddExitFunc(&ExitB), true);
  // The static initializer adds ExitA and then ExitB, and runs once even if the test is repeated
  // in the same process.
  ASSERT_TRUE(added);
  {
    // Entries from an earlier repetition are dropped, since the list outlives the test.
    std::lock_guard<std::mutex> guard(exitCallsMutex);
    exitCalls.clear();
  }

  // Held, because the handle exists only after Create. Without the hold, the thread could end
  // before exitTarget is set and its exit calls would be ignored.
  Probe probe("", true);
  exitTargetThread = &probe;
  probe.Create();
  exitTarget = probe.GetHandle();
  probe.release.Signal();
  EXPECT_TRUE(probe.Wait(TimeSpec::Infinite));
  // Cleared while probe still exists, so a later thread with a reused handle address cannot lead
  // RecordExit to a destroyed object.
  exitTarget = nullptr;
  std::lock_guard<std::mutex> guard(exitCallsMutex);
  // "running" shows that IsExited stays false until the exit functions have returned.
  EXPECT_EQ(exitCalls, (std::vector<std::string>{"A running", "B running"}));
}

TEST(Thread, ExitFunctionsMayBeAddedWhileThreadsEnd) {
  std::atomic<bool> stop{false};
  // Grows the list while the threads below walk through it at their end. The functions added stay
  // registered for the rest of the process, so they do nothing.
  std::thread adder([&] {
    for (int i = 0; i < 200 && !stop; ++i) Thread::AddExitFunc(&ExitNothing);
  });
  for (int i = 0; i < 50; ++i) {
    Probe probe;
    probe.Create();
    EXPECT_TRUE(probe.Wait(TimeSpec::Infinite));
  }
  stop = true;
  adder.join();
}

TEST(ThreadText, PrioritiesIdsAndHandles) {
  const struct {
    i32 priority;
    const char* text;
  } names[] = {{-15, "idle"}, {-2, "lowest"}, {-1, "low"},      {0, "normal"},
               {1, "high"},   {2, "highest"}, {15, "real_time"}};
  for (const auto& n : names) {
    EXPECT_EQ(ThreadPriorityTostring(n.priority), n.text);
    EXPECT_EQ(stringToThreadPriority(n.text), n.priority);
  }
  // A value without a name is written as its decimal number.
  EXPECT_EQ(ThreadPriorityTostring(7), "7");
  EXPECT_EQ(ThreadPriorityTostring(-3), "-3");
  // Names are matched without regard to case, and numbers are accepted too, even -2, which has the
  // name "lowest".
  EXPECT_EQ(stringToThreadPriority("Normal"), 0);
  EXPECT_EQ(stringToThreadPriority("-2"), -2);
  EXPECT_EQ(stringToThreadPriority("7"), 7);

  EXPECT_EQ(FormatThreadId(42, "%05u"), "00042");
  EXPECT_EQ(FormatThreadId(GetCurrentThreadId(), "%u"), std::to_string(gettid()));
  EXPECT_EQ(ThrownCode([] { FormatThreadId(1, nullptr); }), 87);
  Probe probe;
  probe.Create();
  probe.Wait(TimeSpec::Infinite);
  const std::string handle = FormatThreadHandle(probe.GetHandle(), "%p");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(handle.rfind("0x", 0), 0u) << handle;
  EXPECT_EQ(ThrownCode([&] { FormatThreadHandle(probe.GetHandle(), nullptr); }), 87);

  // The spin primitives return.
  CPUPause();
  ThreadYield();
}

}  // namespace
}  // namespace util
}  // namespace ostrel
