#pragma once
// Thread: the base of every thread the library starts. A subclass supplies Run; Create starts the
// system thread with a priority and an optional processor, names it, and runs Run, then the
// process-wide exit functions. Create, Wait and the destructor belong to the owner's thread; the
// object must outlive its running thread (the destructor neither stops nor waits for it).

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "ostrel/util/TimeSpec.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

class Thread {
 public:
  // The system's record of one started thread, shared by the Thread object and the thread
  // itself; opaque outside the library.
  struct Handle;
  // Called on every library thread as it ends, with that thread's handle.
  using ExitFunc = void (*)(Handle* thread);

  // The named priorities (text in ThreadPriorityTostring).
  static constexpr i32 PRIORITY_IDLE = -15;
  static constexpr i32 PRIORITY_LOWEST = -2;
  static constexpr i32 PRIORITY_LOW = -1;
  static constexpr i32 PRIORITY_NORMAL = 0;
  static constexpr i32 PRIORITY_HIGH = 1;
  static constexpr i32 PRIORITY_HIGHEST = 2;
  static constexpr i32 PRIORITY_REAL_TIME = 15;
  // The affinity that lets the thread run on any processor.
  static constexpr ui32 NO_AFFINITY = 0xFFFFFFFFu;

  // Starts nothing. Linux shows at most the first 15 bytes of the name.
  explicit Thread(std::string name_ = std::string());
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts the thread (after releasing a finished earlier one). The priority and affinity are in
  // place before Run starts; when either cannot be set the thread ends without calling Run and
  // the failure is thrown (as from SetThreadPriority or SetThreadAffinity).
  void Create(i32 priority = PRIORITY_NORMAL, ui32 affinity = NO_AFFINITY);
  // True once the thread has ended (Run and the exit functions returned), false when the time
  // ran out. Zero tests without blocking; Infinite waits without limit. 6 when no thread was
  // created.
  bool Wait(const TimeSpec& timeout = TimeSpec::Infinite);

  // The thread body, called once on the new thread.
  virtual void Run() = 0;

  const std::string& GetName() const { return name; }
  // The system thread id (as /proc shows it); 0 before Create.
  ui32 GetId() const { return id; }
  // Null before Create.
  Handle* GetHandle() const { return thread.get(); }
  // True before the thread starts and once Run and the exit functions have returned.
  bool IsExited() const { return exited.load(std::memory_order_acquire); }

  // Appends to the process-wide exit functions, which every library thread calls in order after
  // Run. Any thread may add. 87 for null.
  static void AddExitFunc(ExitFunc exitFunc);
  // Sets a thread's priority: 0 is the process's own, higher runs more eagerly. 87 outside
  // GetPriorityRange; the system's refusal throws its error.
  static void SetThreadPriority(Handle* thread, i32 priority);
  // Binds a thread to the processor (processor mod 32). The system's refusal (no such
  // processor) throws its error.
  static void SetThreadAffinity(Handle* thread, ui32 processor);
  // (PRIORITY_IDLE, PRIORITY_REAL_TIME).
  static std::pair<i32, i32> GetPriorityRange();

 private:
  static void* Procedure(void* argument);

  const std::string name;
  std::shared_ptr<Handle> thread;
  ui32 id = 0;
  std::atomic<bool> exited{true};
};

// FormatString (format, thread); 87 for a null format.
std::string FormatThreadHandle(const Thread::Handle* thread, const char* format)
    __attribute__((format(printf, 2, 0)));
// FormatString (format, id); 87 for a null format. The log uses "%05u".
std::string FormatThreadId(ui32 id, const char* format) __attribute__((format(printf, 2, 0)));
// The system id of the calling thread.
ui32 GetCurrentThreadId();

// "idle", "lowest", "low", "normal", "high", "highest", "real_time" for the named values; any
// other value in decimal.
std::string ThreadPriorityTostring(i32 priority);
// The value of one of those texts (exact case); any other text parsed as a decimal i32 (words
// give 0).
i32 stringToThreadPriority(const std::string& text);

// The processor's spin-wait hint, once.
void CPUPause();
// Gives up the rest of the calling thread's time slice.
void ThreadYield();

}  // namespace util
}  // namespace ostrel
