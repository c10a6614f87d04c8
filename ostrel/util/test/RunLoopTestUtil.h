#pragma once
// Helpers of the thread, run-loop, job-queue, pipeline and console tests: policies and jobs made
// short, the error code a call throws, a latch, a thread that runs a run loop's Start, what a
// file descriptor received while a call ran, the names of the process's threads, and checks
// that several kinds of run loop share. Helpers shared between threads lock; the rest belong to
// the test's thread.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ThrownBy.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/RunLoop.h"
#include "winsys/errors.h"

namespace ostrel {
namespace util {
namespace test {

using JobPtr = RefCounted::SharedPtr<RunLoop::Job>;
using PolicyPtr = RefCounted::SharedPtr<RunLoop::JobExecutionPolicy>;

constexpr std::size_t UNLIMITED = std::numeric_limits<std::size_t>::max();

inline PolicyPtr Fifo(std::size_t maxPendingJobs = UNLIMITED) {
  return PolicyPtr(new RunLoop::FIFOJobExecutionPolicy(maxPendingJobs));
}

inline PolicyPtr Lifo(std::size_t maxPendingJobs = UNLIMITED) {
  return PolicyPtr(new RunLoop::LIFOJobExecutionPolicy(maxPendingJobs));
}

// A job whose body is a call without arguments.
inline JobPtr MakeJob(std::function<void()> body) {
  return JobPtr(
      new RunLoop::LambdaJob([body](RunLoop::Job&, const std::atomic<bool>&) { body(); }));
}

// The error code of the Exception that call throws; 0 when it throws none.
template <typename Call>
OSTREL_UTIL_ERROR_CODE ThrownCode(Call&& call) {
  const std::optional<Exception> thrown = CaughtFrom(call);
  return thrown ? thrown->errorCode : 0;
}

constexpr OSTREL_UTIL_ERROR_CODE INVALID_PARAMETER = winsys::ERROR_INVALID_PARAMETER;

// Opens once count threads have counted down. Any thread may use it.
class Latch {
 public:
  explicit Latch(int count_) : count(count_) {}

  void CountDown() {
    std::lock_guard<std::mutex> guard(mutex);
    if (count > 0 && --count == 0) opened.notify_all();
  }

  // True once open; false when the limit (a safety net, never a pace) passed first.
  bool Wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex);
    return opened.wait_for(lock, limit, [this] { return count == 0; });
  }

 private:
  std::mutex mutex;
  std::condition_variable opened;
  int count;
};

// Runs loop.Start on a thread of its own until the object goes, which stops the loop (leaving
// pending jobs alone) and joins the thread.
class LoopThread {
 public:
  explicit LoopThread(RunLoop& loop_) : loop(loop_), thread([this] { loop.Start(); }) {}
  ~LoopThread() { Join(); }

  void Join() {
    if (!thread.joinable()) return;
    loop.Stop(false, false);
    thread.join();
  }

 private:
  RunLoop& loop;
  std::thread thread;
};

// What was written to fd while call ran (the stdio streams are flushed around it).
template <typename Call>
std::string Capture(int fd, Call call) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return std::string();
  }
  std::string received;
  std::thread reader([&] {
    char chunk[4096];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) received.append(chunk, n);
  });
  std::fflush(nullptr);
  const int saved = dup(fd);
  dup2(fds[1], fd);
  close(fds[1]);
  call();
  std::fflush(nullptr);
  dup2(saved, fd);
  close(saved);
  reader.join();
  close(fds[0]);
  return received;
}

// The names of the process's threads, as /proc shows them.
inline std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  closedir(tasks);
  return names;
}

// How many of the process's threads carry the name.
inline std::size_t CountThreadsNamed(const std::string& name) {
  const std::vector<std::string> names = ThreadNames();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

// The worker threads of a run loop built with a name and a worker count, and the thread names
// expected while it lives.
struct WorkerNamesCase {
  const char* name;
  ui64 workers;
  std::vector<std::string> threadNames;
};

// For each case, makes a run loop with make (name, workers), which returns an owner of it, and
// expects each of the case's thread names on exactly one thread while the owner lives.
template <typename Make>
void ExpectWorkerNames(const std::vector<WorkerNamesCase>& cases, Make make) {
  for (const WorkerNamesCase& c : cases) {
    const auto owner = make(c.name, c.workers);
    for (const std::string& name : c.threadNames) EXPECT_EQ(CountThreadsNamed(name), 1u) << name;
  }
}

// Queues two jobs on a run loop that does not run them now and stops it with cancelPendingJobs
// while a thread waits for them: both complete cancelled without running, the waiter is
// released and nothing stays pending.
inline void ExpectStopCompletesPendingJobsCancelled(RunLoop& loop) {
  std::atomic<bool> ran{false};
  const RunLoop::JobList pending = {MakeJob([&] { ran = true; }), MakeJob([&] { ran = true; })};
  for (const JobPtr& job : pending) loop.EnqJob(job, false, TimeSpec::Infinite);
  std::atomic<bool> released{false};
  std::thread waiter([&] { released = RunLoop::WaitForJobList(pending, TimeSpec::Infinite); });
  loop.Stop(false, true);
  waiter.join();
  EXPECT_TRUE(released);
  for (const JobPtr& job : pending) {
    EXPECT_EQ(job->GetState(), RunLoop::Job::Completed);
    EXPECT_EQ(job->GetDisposition(), RunLoop::Job::Cancelled);
  }
  EXPECT_EQ(loop.GetPendingJobCount(), 0u);
  EXPECT_FALSE(ran);
}

}  // namespace test
}  // namespace util
}  // namespace ostrel
