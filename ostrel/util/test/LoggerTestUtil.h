#pragma once
// Test helpers for the logger: a sink that records what it is given and lets a test wait for
// it, and the same sink installed in the global manager for a test's scope; the temporary folders
// of FileTestUtil.h come with them. Any thread may log to a RecordingLogger and wait on it.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "FileTestUtil.h"
#include "ostrel/util/Logger.h"
#include "ostrel/util/LoggerMgr.h"
#include "ostrel/util/Thread.h"
#include "ostrel/util/TimeSpec.h"

namespace ostrel {
namespace util {
namespace test {

class RecordingLogger : public Logger {
 public:
  struct Record {
    std::string subsystem;
    ui32 level = 0;
    std::string header;
    std::string message;
    ui32 threadId = 0;
  };
  // Runs inside Log, after the entry is recorded; set before the sink is in use.
  using Hook = std::function<void(const Record& record)>;

  explicit RecordingLogger(ui32 level_ = LoggerMgr::Development, Hook hook_ = nullptr)
      : Logger(level_), hook(std::move(hook_)) {}

  void Log(const std::string& subsystem, ui32 level_, const std::string& header,
           const std::string& message) override {
    Record record{subsystem, level_, header, message, GetCurrentThreadId()};
    {
      std::lock_guard<std::mutex> guard(mutex);
      records.push_back(record);
      changed.notify_all();
    }
    if (hook) hook(record);
  }
  void Flush(const TimeSpec&) override { ++flushes; }

  std::vector<Record> Records() const {
    std::lock_guard<std::mutex> guard(mutex);
    return records;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const Record& record : Records()) messages.push_back(record.message);
    return messages;
  }

  // The number of entries so far, to look only at later ones.
  std::size_t Mark() const {
    std::lock_guard<std::mutex> guard(mutex);
    return records.size();
  }

  // True once count entries with exactly this message have arrived; false when the limit (a
  // safety net, never a pace) passed first.
  bool WaitForMessage(const std::string& message, std::size_t count = 1,
                      std::chrono::seconds limit = std::chrono::seconds(30)) {
    return WaitUntil(limit, [&] {
      return static_cast<std::size_t>(std::count_if(
                 records.begin(), records.end(),
                 [&](const Record& record) { return record.message == message; })) >= count;
    });
  }

  // True once an entry whose message contains part has arrived after the first `from` entries.
  bool WaitForPart(const std::string& part, std::size_t from = 0,
                   std::chrono::seconds limit = std::chrono::seconds(30)) {
    return WaitUntil(limit, [&] {
      return std::any_of(records.begin() + static_cast<std::ptrdiff_t>(std::min(from, records.size())),
                         records.end(), [&](const Record& record) {
                           return record.message.find(part) != std::string::npos;
                         });
    });
  }

  std::atomic<int> flushes{0};

 private:
  // Waits until done () holds, tested under the lock whenever an entry arrives.
  template <typename Done>
  bool WaitUntil(std::chrono::seconds limit, Done done) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, done);
  }

  const Hook hook;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<Record> records;
};

inline RefCounted::SharedPtr<RecordingLogger> MakeRecorder(
    ui32 level = LoggerMgr::Development, RecordingLogger::Hook hook = nullptr) {
  return RefCounted::SharedPtr<RecordingLogger>(new RecordingLogger(level, std::move(hook)));
}

// Gives the global manager a recording sink for a subsystem (the library's by default) while it
// lives, then resets the manager to its defaults. Tests that look for what is logged take one
// before they provoke a message, and let it go after everything that may log.
class GlobalSink {
 public:
  explicit GlobalSink(const char* subsystem = OSTREL_UTIL_SUBSYSTEM) {
    GlobalLoggerMgr::Instance().AddLogger(subsystem, sink);
  }
  ~GlobalSink() {
    GlobalLoggerMgr::Instance().Reset(LoggerMgr::Info, LoggerMgr::All,
                                      LoggerMgr::ClearLoggers | LoggerMgr::ClearFilters, false,
                                      "GlobalLoggerMgr", -1, 0xFFFFFFFFu);
  }
  GlobalSink(const GlobalSink&) = delete;
  GlobalSink& operator=(const GlobalSink&) = delete;

  // Everything logged so far, once the manager has written it.
  std::vector<RecordingLogger::Record> Written() {
    GlobalLoggerMgr::Instance().Flush(TimeSpec::Infinite);
    return sink->Records();
  }

  const RefCounted::SharedPtr<RecordingLogger> sink = MakeRecorder();
};

}  // namespace test
}  // namespace util
}  // namespace ostrel
