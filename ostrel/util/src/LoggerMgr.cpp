#include "ostrel/util/LoggerMgr.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

#include "RunLoopInternal.h"
#include "ostrel/util/Console.h"
#include "ostrel/util/JobQueue.h"
#include "ostrel/util/LockGuard.h"
#include "ostrel/util/RunLoop.h"
#include "ostrel/util/StringUtils.h"
#include "ostrel/util/TimeSpec.h"
#include "winsys/errors.h"

namespace ostrel {
namespace util {

OSTREL_UTIL_IMPLEMENT_HEAP(LoggerMgr::Entry)

namespace {

// The manager whose queue the calling thread works for, set by the first job it runs: a
// worker's thread serves that one queue for its whole life. Only compared, never followed.
thread_local const LoggerMgr* workerOf = nullptr;

// The manager whose entries the calling thread is writing to sinks in blocking mode.
thread_local const LoggerMgr* deliveringFor = nullptr;

class DeliveringScope {
 public:
  explicit DeliveringScope(const LoggerMgr* manager)
      : previous(std::exchange(deliveringFor, manager)) {}
  ~DeliveringScope() { deliveringFor = previous; }
  DeliveringScope(const DeliveringScope&) = delete;
  DeliveringScope& operator=(const DeliveringScope&) = delete;

 private:
  const LoggerMgr* const previous;
};

// The last resort for an entry that no sink can take: the standard error stream.
void WriteToStandardError(const std::string& header, const std::string& message) noexcept {
  std::fwrite(header.data(), 1, header.size(), stderr);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fflush(stderr);
}

RefCounted::SharedPtr<JobQueue> MakeQueue(bool blocking, const std::string& name,
                                          i32 workerPriority, ui32 workerAffinity) {
  if (blocking) return nullptr;
  return RefCounted::SharedPtr<JobQueue>(
      new JobQueue(name, detail::UnlimitedFifo(), 1, workerPriority, workerAffinity, nullptr));
}

// Flushes every sink of the list, in order.
void FlushLoggers(const LoggerMgr::LoggerList& loggers, const TimeSpec& timeSpec) {
  for (const Logger::SharedPtr& logger : loggers) logger->Flush(timeSpec);
}

// A job on the manager's queue; marks its worker thread as the manager's. Nothing escapes it:
// the run loop logs what escapes a job, and a report about the logger's own delivery could
// fail the same way again and again.
class ManagerJob : public RunLoop::Job {
 public:
  explicit ManagerJob(const LoggerMgr* manager_)
      : manager(manager_) {}

  void Execute(const std::atomic<bool>& done) override {
    workerOf = manager;
    try {
      Run(done);
    } catch (const std::exception& exception) {
      WriteToStandardError(std::string(), FormatString("%s\n", exception.what()));
    } catch (...) {
      WriteToStandardError(std::string(), "Caught unknown exception!\n");
    }
  }

 protected:
  virtual void Run(const std::atomic<bool>& done) = 0;

 private:
  const LoggerMgr* const manager;
};

// Flushes the subsystem sinks on the worker, after every entry queued before it.
class FlushJob : public ManagerJob {
 public:
  FlushJob(const LoggerMgr* manager, LoggerMgr::LoggerList loggers_, const TimeSpec& timeSpec_)
      : ManagerJob(manager), loggers(std::move(loggers_)), timeSpec(timeSpec_) {}

 protected:
  void Run(const std::atomic<bool>&) override { FlushLoggers(loggers, timeSpec); }

 private:
  const LoggerMgr::LoggerList loggers;
  const TimeSpec timeSpec;
};

// The first job of a queue that replaced another: holds the new worker back until the old
// queue has written what it took, so two workers never write to the sinks at once and the
// old queue is never dropped with entries in it.
class DrainJob : public ManagerJob {
 public:
  DrainJob(const LoggerMgr* manager, RefCounted::SharedPtr<JobQueue> oldQueue_)
      : ManagerJob(manager), oldQueue(std::move(oldQueue_)) {}

 protected:
  void Run(const std::atomic<bool>&) override {
    oldQueue->WaitForIdle(TimeSpec::Infinite);
    oldQueue.Reset();
  }

 private:
  RefCounted::SharedPtr<JobQueue> oldQueue;
};

}  // namespace

// Carries one entry to the sinks chosen when it was logged. It ignores the stop flag, so an
// entry queued before a stop is still written.
class LoggerMgr::LogSubsystemJob : public ManagerJob {
 public:
  LogSubsystemJob(const LoggerMgr* manager, std::unique_ptr<Entry> entry_,
                  const LoggerList& loggers_)
      : ManagerJob(manager), entry(std::move(entry_)), loggers(loggers_) {}

 protected:
  void Run(const std::atomic<bool>&) override { LogSubsystem(*entry, loggers); }

 private:
  const std::unique_ptr<Entry> entry;
  const LoggerList loggers;
};

LoggerMgr::LoggerMgr(ui32 level_, ui32 decorations_, bool blocking, const std::string& name,
                     i32 workerPriority, ui32 workerAffinity)
    : level(level_),
      decorations(decorations_),
      jobQueue(MakeQueue(blocking, name, workerPriority, workerAffinity)) {}

LoggerMgr::~LoggerMgr() {
  try {
    Flush(TimeSpec(2, 0));
  } catch (...) {
    std::fputs("~LoggerMgr could not flush the log.\n", stderr);
  }
}

void LoggerMgr::AddLogger(const char* subsystem, Logger::SharedPtr logger) {
  if (subsystem == nullptr || !logger) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  }
  LockGuard<Mutex> guard(mutex);
  loggerMap[subsystem].push_back(std::move(logger));
}

void LoggerMgr::AddLoggerList(const char* subsystem, const LoggerList& loggers) {
  if (subsystem == nullptr || loggers.empty()) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  }
  LockGuard<Mutex> guard(mutex);
  LoggerList& list = loggerMap[subsystem];
  list.insert(list.end(), loggers.begin(), loggers.end());
}

void LoggerMgr::AddDefaultLogger(Logger::SharedPtr logger) {
  if (!logger) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  LockGuard<Mutex> guard(mutex);
  defaultLoggers.push_back(std::move(logger));
}

void LoggerMgr::AddDefaultLoggerList(const LoggerList& loggers) {
  if (loggers.empty()) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  LockGuard<Mutex> guard(mutex);
  defaultLoggers.insert(defaultLoggers.end(), loggers.begin(), loggers.end());
}

void LoggerMgr::AddFilter(Filter::UniquePtr filter) {
  if (!filter) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  LockGuard<Mutex> guard(mutex);
  filters.push_back(std::move(filter));
}

void LoggerMgr::Log(const char* subsystem, ui32 level_, const char* file, const char* function,
                    i32 line, const char* buildTime, const char* format, ...) {
  std::string header =
      FormatHeader(GetDecorations(), subsystem, level_, file, function, line, buildTime);
  va_list arguments;
  va_start(arguments, format);
  std::string message;
  try {
    message = FormatStringHelper(format, arguments);
  } catch (...) {
    va_end(arguments);
    throw;
  }
  va_end(arguments);
  LogEntry(subsystem, level_, std::move(header), std::move(message));
}

void LoggerMgr::Log(const char* subsystem, ui32 level_, const std::string& header,
                    const std::string& message) {
  LogEntry(subsystem, level_, header, message);
}

void LoggerMgr::LogEntry(const char* subsystem, ui32 level_, std::string header,
                         std::string message) {
  if (subsystem == nullptr || level_ < Error || level_ > Development) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  }
  std::unique_ptr<Entry> entry(new Entry);
  entry->subsystem = subsystem;
  entry->level = level_;
  entry->header = std::move(header);
  entry->message = std::move(message);

  std::unique_lock<Mutex> guard(mutex);
  WaitForDrain(guard);
  if (!FilterEntry(*entry)) return;
  const LoggerList* loggers = FindLoggers(entry->subsystem);
  if (loggers == nullptr) {
    WriteToStandardError(entry->header, entry->message);
    return;
  }
  if (jobQueue) {
    RefCounted::SharedPtr<RunLoop::Job> job(new LogSubsystemJob(this, std::move(entry), *loggers));
    jobQueue->EnqJob(job, false, TimeSpec::Infinite);
  } else {
    DeliveringScope scope(this);
    LogSubsystem(*entry, *loggers);
  }
}

bool LoggerMgr::FilterEntry(const Entry& entry) {
  LockGuard<Mutex> guard(mutex);
  for (const Filter::UniquePtr& filter : filters) {
    if (!filter->FilterEntry(entry)) return false;
  }
  return true;
}

void LoggerMgr::LogSubsystem(const Entry& entry, const LoggerList& loggers) {
  for (const Logger::SharedPtr& logger : loggers) {
    if (logger->GetLevel() < entry.level) continue;
    try {
      logger->Log(entry.subsystem, entry.level, entry.header, entry.message);
    } catch (const std::exception&) {
      // A failing sink does not keep the entry from the others.
    }
  }
}

const LoggerMgr::LoggerList* LoggerMgr::FindLoggers(const std::string& subsystem) const {
  const auto found = loggerMap.find(subsystem);
  if (found != loggerMap.end()) return &found->second;
  return defaultLoggers.empty() ? nullptr : &defaultLoggers;
}

bool LoggerMgr::IsDelivering() const { return workerOf == this || deliveringFor == this; }

void LoggerMgr::WaitForDrain(std::unique_lock<Mutex>& guard) {
  while (drainingQueue && workerOf != this) {
    const RefCounted::SharedPtr<JobQueue> queue = drainingQueue;
    guard.unlock();
    queue->WaitForIdle(TimeSpec::Infinite);
    guard.lock();
    if (drainingQueue == queue) drainingQueue.Reset();
  }
}

bool LoggerMgr::Flush(const TimeSpec& timeSpec) {
  LoggerList loggers;
  RefCounted::SharedPtr<JobQueue> queue;
  {
    std::unique_lock<Mutex> guard(mutex);
    WaitForDrain(guard);
    for (const auto& subsystem : loggerMap) {
      loggers.insert(loggers.end(), subsystem.second.begin(), subsystem.second.end());
    }
    // This thread is the one that writes to the sinks: nothing to wait for.
    if (!jobQueue || IsDelivering()) {
      FlushLoggers(loggers, timeSpec);
      return true;
    }
    queue = jobQueue;
  }
  // The flush runs on the worker after every entry queued so far; waiting for it outside the
  // mutex lets a report made on the worker meanwhile still log.
  RefCounted::SharedPtr<RunLoop::Job> job(new FlushJob(this, std::move(loggers), timeSpec));
  queue->EnqJob(job, false, TimeSpec::Infinite);
  return queue->WaitForJob(job, timeSpec);
}

void LoggerMgr::Reset(ui32 level_, ui32 decorations_, ui32 flags, bool blocking,
                      const std::string& name, i32 workerPriority, ui32 workerAffinity) {
  if (level_ > Development || decorations_ > SubsystemAll) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  }
  Flush(TimeSpec::Infinite);
  RefCounted::SharedPtr<JobQueue> newQueue =
      MakeQueue(blocking, name, workerPriority, workerAffinity);
  LockGuard<Mutex> guard(mutex);
  level.store(level_, std::memory_order_relaxed);
  decorations.store(decorations_, std::memory_order_relaxed);
  if ((flags & ClearLoggers) != 0) loggerMap.clear();
  if ((flags & ClearFilters) != 0) filters.clear();
  // The replaced queue keeps what was queued since the flush: it is written before anything
  // the new mode delivers.
  RefCounted::SharedPtr<JobQueue> oldQueue =
      jobQueue ? std::move(jobQueue) : std::exchange(drainingQueue, nullptr);
  jobQueue = std::move(newQueue);
  if (!oldQueue) return;
  if (jobQueue) {
    RefCounted::SharedPtr<RunLoop::Job> job(new DrainJob(this, std::move(oldQueue)));
    jobQueue->EnqJob(job, false, TimeSpec::Infinite);
  } else {
    drainingQueue = std::move(oldQueue);
  }
}

void LogEntryWithFallback(const char* subsystem, ui32 level, const std::string& header,
                          const std::string& message) noexcept {
  if (GlobalLoggerMgr::IsInstanceCreated()) {
    bool logged = false;
    try {
      GlobalLoggerMgr& manager = GlobalLoggerMgr::Instance();
      manager.Log(subsystem, level, header, message);
      logged = true;
      manager.Flush(TimeSpec::Infinite);
      return;
    } catch (...) {
      if (logged) return;
    }
  }
  if (Console::IsInstanceCreated()) {
    try {
      Console::Instance().PrintString(header + message, StdErr, GetLevelColor(level));
      return;
    } catch (...) {
      // Falls through to the plain stream.
    }
  }
  WriteToStandardError(header, message);
}

void LogSubsystemWithFallback(ui32 decorations, const char* subsystem, ui32 level, const char* file,
                              const char* function, i32 line, const char* buildTime,
                              const char* format, ...) noexcept {
  std::string message;
  va_list arguments;
  va_start(arguments, format);
  try {
    message = FormatStringHelper(format, arguments);
  } catch (...) {
    // The report goes out with what could be made of it.
  }
  va_end(arguments);
  std::string header;
  try {
    GlobalLoggerMgr::Instance();
  } catch (...) {
    // LogEntryWithFallback takes the console or the standard error stream then.
  }
  try {
    header = LoggerMgr::FormatHeader(decorations, subsystem, level, file, function, line,
                                     buildTime);
  } catch (...) {
    // Written without a header.
  }
  LogEntryWithFallback(subsystem, level, header, message);
}

namespace detail {

namespace {

void LogCaught(const char* text, const char* subsystem, const char* file,
               const std::string& function, i32 line, const char* buildTime) noexcept {
  try {
    GlobalLoggerMgr& manager = GlobalLoggerMgr::Instance();
    if (manager.GetLevel() >= LoggerMgr::Error) {
      manager.Log(subsystem, LoggerMgr::Error, file, function.c_str(), line, buildTime, "%s\n",
                  text);
    }
  } catch (...) {
    WriteToStandardError(std::string(), FormatString("%s\n", text));
  }
}

}  // namespace

void LogCaughtException(Exception& exception, const char* subsystem, const char* file,
                        const char* prettyFunction, i32 line, const char* buildTime) noexcept {
  try {
    if (!Exception::FilterException(exception)) return;
    const std::string function(QualifiedFunctionName(prettyFunction));
    exception.AppendLocation(file, function, static_cast<ui32>(line), buildTime);
    LogCaught(exception.Report().c_str(), subsystem, file, function, line, buildTime);
  } catch (...) {
    // Nothing left to report with.
  }
}

void LogCaughtText(const char* text, const char* subsystem, const char* file,
                   const char* prettyFunction, i32 line, const char* buildTime) noexcept {
  try {
    LogCaught(text, subsystem, file, std::string(QualifiedFunctionName(prettyFunction)), line,
              buildTime);
  } catch (...) {
    // Nothing left to report with.
  }
}

}  // namespace detail

}  // namespace util
}  // namespace ostrel
