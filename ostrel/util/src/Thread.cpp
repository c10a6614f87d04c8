#include "ostrel/util/Thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <vector>

#include "SpinBackoff.h"
#include "ostrel/util/Event.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/StringUtils.h"

namespace ostrel {
namespace util {

struct Thread::Handle {
  // Signalled once the procedure is done with the Thread object; the thread's end to waiters.
  Event ended{true, 0};
  std::atomic<pid_t> tid{0};

  // The start-up report: signalled once startFailure is set; Create waits for it.
  Event started{true, 0};
  std::exception_ptr startFailure;
  i32 priority = PRIORITY_NORMAL;
  ui32 affinity = NO_AFFINITY;
};

namespace {

void ThrowInvalidParameter() { OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER); }

// The exit functions, in registration order. Created on first use, never destroyed.
class ExitFuncs {
 public:
  static ExitFuncs& Instance() {
    static ExitFuncs* const instance = new ExitFuncs;
    return *instance;
  }

  void Add(Thread::ExitFunc exitFunc) {
    std::lock_guard<std::mutex> guard(mutex);
    funcs.push_back(exitFunc);
  }

  // Those registered now; later additions reach the next threads to end.
  std::vector<Thread::ExitFunc> Get() {
    std::lock_guard<std::mutex> guard(mutex);
    return funcs;
  }

 private:
  std::mutex mutex;
  std::vector<Thread::ExitFunc> funcs;
};

// The nice value that priority 0 stands for: the process's own, as its main thread has it.
int ProcessNice() {
  static const int nice = [] {
    errno = 0;
    const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    return errno == 0 ? value : 0;
  }();
  return nice;
}

// Linux keeps 15 bytes of a thread's name; cut before a UTF-8 sequence that would not fit.
std::string ShortThreadName(const std::string& name) {
  constexpr std::size_t maxLength = 15;
  if (name.size() <= maxLength) return name;
  std::size_t length = maxLength;
  while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  return name.substr(0, length);
}

// The thread behind a handle, while it runs.
pid_t RunningThreadId(Thread::Handle* thread) {
  // Ended threads' ids are reused by the system: never act on them.
  if (thread == nullptr || thread->tid.load() == 0 || thread->ended.Wait(TimeSpec::Zero)) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_HANDLE);
  }
  return thread->tid.load();
}

struct PriorityName {
  i32 priority;
  const char* text;
};

constexpr PriorityName priorityNames[] = {
    {Thread::PRIORITY_IDLE, "idle"},
    {Thread::PRIORITY_LOWEST, "lowest"},
    {Thread::PRIORITY_LOW, "low"},
    {Thread::PRIORITY_NORMAL, "normal"},
    {Thread::PRIORITY_HIGH, "high"},
    {Thread::PRIORITY_HIGHEST, "highest"},
    {Thread::PRIORITY_REAL_TIME, "real_time"},
};

}  // namespace

Thread::Thread(std::string name_) : name(std::move(name_)) {}

Thread::~Thread() = default;

void Thread::Create(i32 priority, ui32 affinity) {
  // A finished thread's handle is released; the new thread gets its own.
  thread = std::make_shared<Handle>();
  thread->priority = priority;
  thread->affinity = affinity;
  id = 0;

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // Nobody joins: waiters wait for the handle's ended event, which outlives the Thread object.
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t system;
  const int result = pthread_create(&system, &attributes, &Thread::Procedure, this);
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    thread.reset();
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::error_from_errno(result));
  }

  thread->started.Wait(TimeSpec::Infinite);
  id = static_cast<ui32>(thread->tid.load());
  if (thread->startFailure) std::rethrow_exception(thread->startFailure);
}

bool Thread::Wait(const TimeSpec& timeout) {
  if (thread == nullptr) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_HANDLE);
  return thread->ended.Wait(timeout);
}

void* Thread::Procedure(void* argument) {
  Thread* const self = static_cast<Thread*>(argument);
  // Create does not return before the report below, so the handle is still the one it made.
  const std::shared_ptr<Handle> handle = self->thread;
  handle->tid.store(gettid());

  // Named for debuggers, ps and /proc; a refusal is of no consequence.
  if (!self->name.empty()) {
    pthread_setname_np(pthread_self(), ShortThreadName(self->name).c_str());
  }

  // Priority and affinity are set before Run, so that a failure can stop the thread before it
  // touches an object its creator may then free.
  std::exception_ptr failure;
  try {
    SetThreadPriority(handle.get(), handle->priority);
    if (handle->affinity != NO_AFFINITY) SetThreadAffinity(handle.get(), handle->affinity);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Ended before Create hears of it: the caller may free the object at once.
    handle->ended.Signal();
  } else {
    self->exited.store(false, std::memory_order_release);
  }
  handle->startFailure = failure;
  handle->started.Signal();

  if (failure) return nullptr;

  self->Run();
  for (const ExitFunc exitFunc : ExitFuncs::Instance().Get()) exitFunc(handle.get());
  // The last touch of the object: from here on its owner may delete it.
  self->exited.store(true, std::memory_order_release);
  handle->ended.Signal();
  return nullptr;
}

void Thread::AddExitFunc(ExitFunc exitFunc) {
  if (exitFunc == nullptr) ThrowInvalidParameter();
  ExitFuncs::Instance().Add(exitFunc);
}

void Thread::SetThreadPriority(Handle* thread, i32 priority) {
  const std::pair<i32, i32> range = GetPriorityRange();
  if (priority < range.first || priority > range.second) ThrowInvalidParameter();
  const pid_t tid = RunningThreadId(thread);
  // Each named step is 5 nice levels, within the range the system has.
  const int nice = std::clamp(ProcessNice() - 5 * priority, -20, 19);
  // Only changes are asked for: a thread that already has the value needs no privilege.
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno == 0 && current == nice) return;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0) {
    OSTREL_UTIL_THROW_ERROR_CODE(OSTREL_UTIL_OS_ERROR_CODE);
  }
}

void Thread::SetThreadAffinity(Handle* thread, ui32 processor) {
  const pid_t tid = RunningThreadId(thread);
  cpu_set_t processors;
  CPU_ZERO(&processors);
  CPU_SET(processor % 32, &processors);
  if (sched_setaffinity(tid, sizeof processors, &processors) != 0) {
    OSTREL_UTIL_THROW_ERROR_CODE(OSTREL_UTIL_OS_ERROR_CODE);
  }
}

std::pair<i32, i32> Thread::GetPriorityRange() { return {PRIORITY_IDLE, PRIORITY_REAL_TIME}; }

std::string FormatThreadHandle(const Thread::Handle* thread, const char* format) {
  if (format == nullptr) ThrowInvalidParameter();
  return FormatString(format, static_cast<const void*>(thread));
}

std::string FormatThreadId(ui32 id, const char* format) {
  if (format == nullptr) ThrowInvalidParameter();
  return FormatString(format, id);
}

ui32 GetCurrentThreadId() { return static_cast<ui32>(gettid()); }

std::string ThreadPriorityTostring(i32 priority) {
  for (const PriorityName& entry : priorityNames) {
    if (entry.priority == priority) return entry.text;
  }
  return FormatString("%d", priority);
}

i32 stringToThreadPriority(const std::string& text) {
  for (const PriorityName& entry : priorityNames) {
    if (text == entry.text) return entry.priority;
  }
  return stringToi32(text.c_str(), nullptr, 10);
}

void CPUPause() { CpuPause(); }

void ThreadYield() { sched_yield(); }

}  // namespace util
}  // namespace ostrel
