#pragma once
// The audio trace: one line per failure of the Core Audio wrapper and the registry primitives,
// with a line number, level, time, thread and caller. Lines up to the trace level (fixed at 1)
// go to the debugger output. The process-wide trace keeps its file "audio.txt" in the folder
// "Vexo" of the service's private temporary folder, created empty at the first trace when that
// folder exists; links are never followed. Any thread may call; lines are serialised.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace vexo::driver_registry {

class CMyTrace {
 public:
  // Sink bits.
  static constexpr std::uint32_t debugger_sink = 1;
  static constexpr std::uint32_t file_sink = 2;

  // A trace whose file lives in `folder`, opened (and emptied) only when the folder exists.
  CMyTrace(const std::string& folder, std::int32_t level, std::uint32_t sinks);
  ~CMyTrace();
  CMyTrace(const CMyTrace&) = delete;
  CMyTrace& operator=(const CMyTrace&) = delete;

  // The process-wide trace: level 1, debugger output only.
  static CMyTrace& Instance();

  // Writes one line, cut to 511 characters, when 1 <= level <= the trace level.
  void Print(std::int32_t level, const char* function, int line, const char* format, ...)
      __attribute__((format(printf, 5, 6)));

  bool HasFile() const { return file_ != nullptr; }

 private:
  // The trace's mutex, which a line waits for at most 5000 ms.
  struct Gate {
    std::mutex mutex;
    std::condition_variable released;
    bool busy = false;
  };

  // Holds the gate for at most 5000 ms; the line is written either way.
  class Lock {
   public:
    explicit Lock(Gate* gate);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    Gate* gate_;
    bool held_ = false;
  };

  const std::int32_t level_;
  const std::uint32_t sinks_;
  std::FILE* file_ = nullptr;
  std::unique_ptr<Gate> gate_;
  std::atomic<std::uint32_t> lines_{0};
};

}  // namespace vexo::driver_registry

// Traces through the process-wide trace with the caller's line.
#define VEXO_AUDIO_TRACE(level, function, ...) \
  ::vexo::driver_registry::CMyTrace::Instance().Print((level), (function), __LINE__, __VA_ARGS__)
