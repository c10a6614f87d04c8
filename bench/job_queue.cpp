// Jobs per second through a JobQueue with 1 and 8 workers, and the round trip of one job
// (enqueue, run on a worker, the caller woken), beside a plain mutex-and-condition-variable
// queue of std::function as the baseline. Prints the ratios JobQueue / baseline at the end.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/util/JobQueue.h"
#include "ratio_reporter.h"

namespace {

using ostrel::util::JobQueue;
using ostrel::util::RefCounted;
using ostrel::util::RunLoop;
using ostrel::util::TimeSpec;

constexpr int BATCH = 10000;

// The baseline: one lock, one condition variable, a deque of callables and its worker threads.
class PlainQueue {
 public:
  explicit PlainQueue(int workerCount) {
    for (int i = 0; i < workerCount; ++i) workers.emplace_back([this] { Work(); });
  }
  ~PlainQueue() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      stopping = true;
    }
    notEmpty.notify_all();
    for (std::thread& worker : workers) worker.join();
  }

  void Push(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      jobs.push_back(std::move(job));
    }
    notEmpty.notify_one();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex);
        notEmpty.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }

  std::mutex mutex;
  std::condition_variable notEmpty;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::vector<std::thread> workers;
};

// Counts finished jobs down to zero; the caller waits for zero. Both queues use it.
class Countdown {
 public:
  void Reset(int count_) {
    std::lock_guard<std::mutex> guard(mutex);
    count = count_;
  }
  void Done() {
    std::lock_guard<std::mutex> guard(mutex);
    if (--count == 0) zero.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    zero.wait(lock, [this] { return count == 0; });
  }

 private:
  std::mutex mutex;
  std::condition_variable zero;
  int count = 0;
};

RefCounted::SharedPtr<RunLoop::JobExecutionPolicy> Unbounded() {
  return RefCounted::SharedPtr<RunLoop::JobExecutionPolicy>(
      new RunLoop::FIFOJobExecutionPolicy(std::numeric_limits<std::size_t>::max()));
}

void JobQueueThroughput(benchmark::State& state) {
  JobQueue queue("bench", Unbounded(), static_cast<ostrel::util::ui64>(state.range(0)));
  Countdown countdown;
  const RunLoop::LambdaFunction job = [&countdown](RunLoop::Job&, const std::atomic<bool>&) {
    countdown.Done();
  };
  for (auto _ : state) {
    countdown.Reset(BATCH);
    for (int i = 0; i < BATCH; ++i) queue.EnqJob(job, false, TimeSpec::Infinite);
    countdown.Wait();
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
}

void PlainThroughput(benchmark::State& state) {
  PlainQueue queue(static_cast<int>(state.range(0)));
  Countdown countdown;
  const std::function<void()> job = [&countdown] { countdown.Done(); };
  for (auto _ : state) {
    countdown.Reset(BATCH);
    for (int i = 0; i < BATCH; ++i) queue.Push(job);
    countdown.Wait();
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
}

void JobQueueRoundTrip(benchmark::State& state) {
  JobQueue queue("bench", Unbounded(), 1);
  const RunLoop::LambdaFunction job = [](RunLoop::Job&, const std::atomic<bool>&) {};
  for (auto _ : state) queue.EnqJob(job, true, TimeSpec::Infinite);
}

void PlainRoundTrip(benchmark::State& state) {
  PlainQueue queue(1);
  Countdown countdown;
  for (auto _ : state) {
    countdown.Reset(1);
    queue.Push([&countdown] { countdown.Done(); });
    countdown.Wait();
  }
}

BENCHMARK(JobQueueThroughput)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(PlainThroughput)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(JobQueueRoundTrip)->UseRealTime();
BENCHMARK(PlainRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nTime per job (lower is better):\n");
  const char* label = "JobQueue / baseline";
  reporter.PrintRatio("throughput, 1 worker", "JobQueueThroughput/1/real_time",
                      "PlainThroughput/1/real_time", label);
  reporter.PrintRatio("throughput, 8 workers", "JobQueueThroughput/8/real_time",
                      "PlainThroughput/8/real_time", label);
  reporter.PrintRatio("round trip of one job", "JobQueueRoundTrip/real_time",
                      "PlainRoundTrip/real_time", label);
  benchmark::Shutdown();
  return 0;
}
