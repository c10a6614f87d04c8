#pragma once
// LoggerMgr: the centre of the service's logging. An entry is logged under a subsystem name and
// a level, passes the filters and goes to the sinks of its subsystem (or the default sinks), on
// the caller's thread (blocking) or on the manager's one-worker queue, in FIFO order.
// Threading: any thread may call any operation; one recursive mutex guards filters, sink lists
// and the queue; level and decorations are atomics read without it. Filters and blocking
// delivery run under the mutex. GlobalLoggerMgr is the process-wide instance, never destroyed,
// and so is what an entry's header needs: modules may log from exit handlers and destructors of
// static objects.
//
// Every module logs with the macros at the end, which format nothing unless the global level
// admits the entry. Untrusted text goes in as an argument ("%s"), never as the format.

#include <atomic>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ostrel/util/Exception.h"
#include "ostrel/util/Heap.h"
#include "ostrel/util/LogHeader.h"
#include "ostrel/util/Logger.h"
#include "ostrel/util/Mutex.h"
#include "ostrel/util/RefCounted.h"
#include "ostrel/util/Singleton.h"
#include "ostrel/util/SpinLock.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

class JobQueue;
class TimeSpec;

class LoggerMgr : public LogHeader {
 public:
  // One log entry, owned by one holder at a time.
  struct Entry {
    OSTREL_UTIL_DECLARE_HEAP(LoggerMgr::Entry, 5)

    std::string subsystem;
    ui32 level = Invalid;
    std::string header;
    std::string message;
  };

  // Decides whether an entry is written. Owned by the manager once added; runs under its mutex.
  struct Filter {
    using UniquePtr = std::unique_ptr<Filter>;
    virtual ~Filter() = default;
    // True lets the entry through, false drops it.
    virtual bool FilterEntry(const Entry& entry) = 0;
  };

  using LoggerList = std::list<Logger::SharedPtr>;

  // Reset flags.
  enum : ui32 {
    ClearLoggers = 1,  // empty the per-subsystem sink lists (the default sinks stay)
    ClearFilters = 2,  // delete every filter
  };

  // Blocking delivers on the caller's thread; otherwise a one-worker queue named name with the
  // given thread priority and processor affinity (all-ones for none) delivers.
  LoggerMgr(ui32 level, ui32 decorations, bool blocking, const std::string& name,
            i32 workerPriority, ui32 workerAffinity);
  // Flushes for at most 2 s; a failure is noted on the standard error stream, never thrown.
  virtual ~LoggerMgr();
  LoggerMgr(const LoggerMgr&) = delete;
  LoggerMgr& operator=(const LoggerMgr&) = delete;

  // Callers log an entry only when its level is at most GetLevel ().
  ui32 GetLevel() const { return level.load(std::memory_order_relaxed); }
  // The decorations the variadic Log puts in its header. (GetDecorations (list) lists them all.)
  using LogHeader::GetDecorations;
  ui32 GetDecorations() const { return decorations.load(std::memory_order_relaxed); }

  // Sinks and filters. Exception 87 for a null subsystem, logger or filter, or an empty list.
  // A subsystem's sinks get its entries in the order they were added; the default sinks get
  // the entries of every subsystem without a list of its own.
  void AddLogger(const char* subsystem, Logger::SharedPtr logger);
  void AddLoggerList(const char* subsystem, const LoggerList& loggers);
  void AddDefaultLogger(Logger::SharedPtr logger);
  void AddDefaultLoggerList(const LoggerList& loggers);
  void AddFilter(Filter::UniquePtr filter);

  // Builds the header from GetDecorations () and the call site, formats the message and logs it.
  void Log(const char* subsystem, ui32 level, const char* file, const char* function, i32 line,
           const char* buildTime, const char* format, ...) __attribute__((format(printf, 8, 9)));
  // Logs a finished entry. Exception 87 for a null subsystem or a level outside 1..5. An entry
  // that finds no sink at all is written to the standard error stream instead.
  void Log(const char* subsystem, ui32 level, const std::string& header,
           const std::string& message);

  // True when every filter lets the entry through (no filters: true).
  bool FilterEntry(const Entry& entry);

  // Waits up to timeSpec for the queued entries, then flushes the per-subsystem sinks (not the
  // default ones). Other threads' Log calls wait meanwhile. False when the queue did not drain.
  // Called from inside delivery (a sink, or a report made on the worker), it does not wait for
  // the queue, which cannot drain while its worker waits.
  bool Flush(const TimeSpec& timeSpec);

  // Flushes, then sets level (0 silences everything) and decorations, applies the flags and
  // replaces the queue: a fresh one unless blocking. Entries queued on the old queue are
  // delivered before it goes. Exception 87 for a level above 5 or decorations above 8191.
  void Reset(ui32 level, ui32 decorations, ui32 flags, bool blocking, const std::string& name,
             i32 workerPriority, ui32 workerAffinity);

 private:
  class LogSubsystemJob;

  // Both Log forms end here; the entry takes the texts over.
  void LogEntry(const char* subsystem, ui32 level, std::string header, std::string message);
  // Writes the entry to each sink whose level admits it; a sink's standard exception is
  // ignored and the next sink still gets the entry.
  static void LogSubsystem(const Entry& entry, const LoggerList& loggers);
  // The sink list for a subsystem, or null when neither it nor the default list has any.
  const LoggerList* FindLoggers(const std::string& subsystem) const;
  // True while this thread is delivering this manager's entries.
  bool IsDelivering() const;
  // Called with the mutex held in blocking mode: until the queue that a Reset retired has
  // written its entries, waits for it without the mutex (its worker may log meanwhile).
  void WaitForDrain(std::unique_lock<Mutex>& guard);

  std::atomic<ui32> level;
  std::atomic<ui32> decorations;
  std::map<std::string, LoggerList> loggerMap;
  LoggerList defaultLoggers;
  std::list<Filter::UniquePtr> filters;
  RefCounted::SharedPtr<JobQueue> jobQueue;
  // In blocking mode after a Reset: the retired queue, until it has written its entries.
  RefCounted::SharedPtr<JobQueue> drainingQueue;
  mutable Mutex mutex;
};

// The process-wide manager every module logs through; created on first use with Info, All,
// non-blocking, queue "GlobalLoggerMgr", priority -1 and no affinity, unless CreateInstance
// (level, decorations, blocking, name, workerPriority, workerAffinity) came first.
class GlobalLoggerMgr : public LoggerMgr, public Singleton<GlobalLoggerMgr, SpinLock> {
 public:
  GlobalLoggerMgr(ui32 level = Info, ui32 decorations = All, bool blocking = false,
                  const std::string& name = "GlobalLoggerMgr", i32 workerPriority = -1,
                  ui32 workerAffinity = 0xFFFFFFFFu)
      : LoggerMgr(level, decorations, blocking, name, workerPriority, workerAffinity) {}
};

// Diagnostic reports made where logging may not be set up (destructors at exit, say): logs
// through the global manager and waits until the entry is written; when the manager cannot be
// had, prints to the console's standard error stream, or straight to standard error. Never
// throws. LogSubsystemWithFallback builds header and message itself.
void LogSubsystemWithFallback(ui32 decorations, const char* subsystem, ui32 level, const char* file,
                              const char* function, i32 line, const char* buildTime,
                              const char* format, ...) noexcept
    __attribute__((format(printf, 8, 9)));
void LogEntryWithFallback(const char* subsystem, ui32 level, const std::string& header,
                          const std::string& message) noexcept;

namespace detail {
// The tiers of the catch-and-log convention; never throw. prettyFunction is __PRETTY_FUNCTION__.
void LogCaughtException(Exception& exception, const char* subsystem, const char* file,
                        const char* prettyFunction, i32 line, const char* buildTime) noexcept;
void LogCaughtText(const char* text, const char* subsystem, const char* file,
                   const char* prettyFunction, i32 line, const char* buildTime) noexcept;
}  // namespace detail

}  // namespace util
}  // namespace ostrel

// The subsystem name under which the library logs.
#define OSTREL_UTIL_SUBSYSTEM "ostrel_util"

// Logs through GlobalLoggerMgr when its level admits level; the arguments are not evaluated
// otherwise. Messages carry their own line end: OSTREL_UTIL_LOG_INFO (sub, "%s\n", text).
#define OSTREL_UTIL_LOG(subsystem, level, ...)                                                 \
  do {                                                                                         \
    ::ostrel::util::GlobalLoggerMgr& ostrelUtilLoggerMgr_ =                                    \
        ::ostrel::util::GlobalLoggerMgr::Instance();                                           \
    const ::ostrel::util::ui32 ostrelUtilLevel_ = (level);                                     \
    if (ostrelUtilLoggerMgr_.GetLevel() >= ostrelUtilLevel_) {                                 \
      ostrelUtilLoggerMgr_.Log((subsystem), ostrelUtilLevel_, __FILE__,                        \
                               OSTREL_UTIL_FUNCTION.c_str(), __LINE__, OSTREL_UTIL_BUILD_TIME, \
                               __VA_ARGS__);                                                   \
    }                                                                                          \
  } while (false)
#define OSTREL_UTIL_LOG_ERROR(subsystem, ...) \
  OSTREL_UTIL_LOG(subsystem, ::ostrel::util::LoggerMgr::Error, __VA_ARGS__)
#define OSTREL_UTIL_LOG_WARNING(subsystem, ...) \
  OSTREL_UTIL_LOG(subsystem, ::ostrel::util::LoggerMgr::Warning, __VA_ARGS__)
#define OSTREL_UTIL_LOG_INFO(subsystem, ...) \
  OSTREL_UTIL_LOG(subsystem, ::ostrel::util::LoggerMgr::Info, __VA_ARGS__)
#define OSTREL_UTIL_LOG_DEBUG(subsystem, ...) \
  OSTREL_UTIL_LOG(subsystem, ::ostrel::util::LoggerMgr::Debug, __VA_ARGS__)
#define OSTREL_UTIL_LOG_DEVELOPMENT(subsystem, ...) \
  OSTREL_UTIL_LOG(subsystem, ::ostrel::util::LoggerMgr::Development, __VA_ARGS__)

// The catch-and-log convention for boundaries that must not throw (job bodies, destructors,
// thread procedures). Follows a try block:
//   try { ... } OSTREL_UTIL_CATCH_AND_LOG
// An Exception that the exception filters let through gets this site appended and its Report
// logged at Error; any other standard exception logs its what (); anything else logs
// "Caught unknown exception!". Nothing escapes.
#define OSTREL_UTIL_CATCH_AND_LOG_SUBSYSTEM(subsystem)                                     \
  catch (::ostrel::util::Exception & ostrelUtilException_) {                               \
    ::ostrel::util::detail::LogCaughtException(ostrelUtilException_, (subsystem), __FILE__, \
                                               __PRETTY_FUNCTION__, __LINE__,              \
                                               OSTREL_UTIL_BUILD_TIME);                    \
  }                                                                                        \
  catch (const std::exception& ostrelUtilException_) {                                     \
    ::ostrel::util::detail::LogCaughtText(ostrelUtilException_.what(), (subsystem),        \
                                          __FILE__, __PRETTY_FUNCTION__, __LINE__,         \
                                          OSTREL_UTIL_BUILD_TIME);                         \
  }                                                                                        \
  catch (...) {                                                                            \
    ::ostrel::util::detail::LogCaughtText("Caught unknown exception!", (subsystem),        \
                                          __FILE__, __PRETTY_FUNCTION__, __LINE__,         \
                                          OSTREL_UTIL_BUILD_TIME);                         \
  }
#define OSTREL_UTIL_CATCH_AND_LOG OSTREL_UTIL_CATCH_AND_LOG_SUBSYSTEM(OSTREL_UTIL_SUBSYSTEM)
