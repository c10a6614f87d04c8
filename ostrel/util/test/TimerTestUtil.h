#pragma once
// Helpers of the job-queue pool, timer and scheduler tests: a run loop target that records the
// jobs it ran, names not used before in the process, and a limit for waits that is a safety net,
// never a pace. All of them may be used from any thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "RunLoopTestUtil.h"
#include "ostrel/util/JobQueue.h"
#include "ostrel/util/TimeSpec.h"

namespace ostrel {
namespace util {
namespace test {

constexpr std::chrono::seconds GENEROUS{30};

// base and a number not used before in this process, so that a repeated test does not find the
// log messages of its earlier runs.
inline std::string UniqueName(const std::string& base) {
  static std::atomic<int> counter{0};
  return base + "-" + std::to_string(++counter);
}

// A one-worker FIFO queue whose jobs record, in the order they ran, their tag and when they ran
// (monotonic clock).
class RecordingTarget {
 public:
  struct Run {
    int tag;
    TimeSpec at;
  };

  explicit RecordingTarget(const std::string& name) : queue(name, Fifo(), 1) {}

  JobPtr MakeJob(int tag) {
    return test::MakeJob([this, tag] {
      std::lock_guard<std::mutex> guard(mutex);
      runs.push_back(Run{tag, GetMonotonicTime()});
      changed.notify_all();
    });
  }

  // True once count jobs have run.
  bool WaitForRuns(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, GENEROUS, [&] { return runs.size() >= count; });
  }

  std::vector<Run> Runs() {
    std::lock_guard<std::mutex> guard(mutex);
    return runs;
  }

  std::vector<int> Tags() {
    std::vector<int> tags;
    for (const Run& run : Runs()) tags.push_back(run.tag);
    return tags;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Run> runs;

 public:
  // Last, so that it goes first and cancels what is still pending while the record stands.
  JobQueue queue;
};

}  // namespace test
}  // namespace util
}  // namespace ostrel
