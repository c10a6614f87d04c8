// Jobs per second through a JobQueue with 1 and 8 workers, and the round trip of one job
// (enqueue, run on a worker, the caller woken), beside a plain mutex-and-condition-variable
// queue of std::function as the baseline; the same for a ThreadRunLoop and a one-stage Pipeline.
// Prints the ratios to the baseline at the end, then what one job costs in allocations, futex
// system calls and context switches, counted by this program on a fixed number of jobs.

#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/util/JobQueue.h"
#include "ostrel/util/Pipeline.h"
#include "ostrel/util/ThreadRunLoop.h"
#include "plain_queue.h"
#include "ratio_reporter.h"

// ---- Allocations: every operator new of this program, counted while counting is on ----

namespace {

std::atomic<bool> countingAllocations{false};
std::atomic<std::uint64_t> allocationCount{0};

void* CountedAlloc(std::size_t size, std::size_t alignment = 0) {
  if (countingAllocations.load(std::memory_order_relaxed)) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
  }
  if (size == 0) size = 1;
  void* block = alignment == 0
                    ? std::malloc(size)
                    : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

void* operator new(std::size_t size) { return CountedAlloc(size); }
void* operator new[](std::size_t size) { return CountedAlloc(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return CountedAlloc(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return CountedAlloc(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return CountedAlloc(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }

namespace {

using ostrel::util::JobQueue;
using ostrel::util::Pipeline;
using ostrel::util::RefCounted;
using ostrel::util::RunLoop;
using ostrel::util::ThreadRunLoop;
using ostrel::util::TimeSpec;

constexpr int BATCH = 10000;

// ---- System calls: futex calls of every thread started after the counter is opened ----

// Counts futex system calls through the kernel's syscalls:sys_enter_futex tracepoint, for the
// opening thread and the threads it (and they) start afterwards. Needs tracefs and leave to
// open the tracepoint (root, or CAP_PERFMON); otherwise Read gives nothing.
class FutexCounter {
 public:
  FutexCounter() {
    for (const char* root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
      std::ifstream idFile(std::string(root) + "/events/syscalls/sys_enter_futex/id");
      std::uint64_t id = 0;
      if (!(idFile >> id)) continue;
      perf_event_attr attr{};
      attr.type = PERF_TYPE_TRACEPOINT;
      attr.size = sizeof attr;
      attr.config = id;
      attr.inherit = 1;
      fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
      if (fd >= 0) return;
    }
  }
  ~FutexCounter() {
    if (fd >= 0) close(fd);
  }
  FutexCounter(const FutexCounter&) = delete;
  FutexCounter& operator=(const FutexCounter&) = delete;

  // The calls so far, the threads started later included.
  std::optional<std::uint64_t> Read() const {
    std::uint64_t value = 0;
    if (fd < 0 || read(fd, &value, sizeof value) != sizeof value) return std::nullopt;
    return value;
  }

 private:
  int fd = -1;
};

// Voluntary and involuntary context switches of the whole process so far.
std::uint64_t ContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_nvcsw + usage.ru_nivcsw);
}

// ---- Placement ----

// Where the scheduler puts the producer and the worker (two CPUs that share a cache or two that
// do not) moves a figure by up to two times, and it differs from one benchmark to the next. So a
// benchmark of one worker thread puts its worker on one CPU and the producer on another, the
// first two this program may use, the same for every queue. The caller's CPUs are back when the
// object goes. With fewer than two CPUs it changes nothing.
class CpuPair {
 public:
  // Threads the caller starts from now on run on the worker's CPU.
  CpuPair() {
    if (pthread_getaffinity_np(pthread_self(), sizeof original, &original) != 0) return;
    int found = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
      if (CPU_ISSET(cpu, &original)) chosen[found++] = cpu;
    }
    pinned = found == 2;
    if (pinned) RunOn(chosen[1]);
  }
  ~CpuPair() {
    if (pinned) pthread_setaffinity_np(pthread_self(), sizeof original, &original);
  }
  CpuPair(const CpuPair&) = delete;
  CpuPair& operator=(const CpuPair&) = delete;

  // The caller moves to the producer's CPU; its worker threads are started by now.
  void ProducerHere() {
    if (pinned) RunOn(chosen[0]);
  }

 private:
  static void RunOn(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  }

  cpu_set_t original{};
  int chosen[2] = {};
  bool pinned = false;
};

// The subject for a timed run, made with its worker threads placed as CpuPair says when it has
// one of them.
template <typename Subject>
class PlacedSubject {
 public:
  explicit PlacedSubject(int workers) {
    if (Subject::Threads(workers) == 1) pair.emplace();
    subject.emplace(workers);
    if (pair) pair->ProducerHere();
  }
  Subject& Get() { return *subject; }

 private:
  std::optional<CpuPair> pair;
  std::optional<Subject> subject;  // after pair: it goes before the caller's CPUs come back
};

// ---- The subjects ----

// Counts finished jobs down to zero; the caller waits for zero. Every subject uses it.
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

// A ThreadRunLoop running on a thread of its own for as long as the object lives.
class RunningThreadRunLoop {
 public:
  RunningThreadRunLoop() : thread([this] { loop.Start(); }) {}
  ~RunningThreadRunLoop() {
    loop.Stop(false, false);
    thread.join();
  }
  ThreadRunLoop& Get() { return loop; }

 private:
  ThreadRunLoop loop{"bench", Unbounded()};
  std::thread thread;
};

// A pipeline of one stage with one worker, routed by one worker.
class OneStagePipeline {
 public:
  OneStagePipeline()
      : stage{"bench-stage", Unbounded(), 1, 0, 0xFFFFFFFFu, nullptr},
        pipeline(&stage, &stage + 1, "bench",
                 RefCounted::SharedPtr<Pipeline::JobExecutionPolicy>(
                     new Pipeline::FIFOJobExecutionPolicy(std::numeric_limits<ui64>::max())),
                 1) {}
  Pipeline& Get() { return pipeline; }

 private:
  using ui64 = ostrel::util::ui64;
  Pipeline::Stage stage;
  Pipeline pipeline;
};

// One way of handing jobs to a queue: Push queues a job that counts countdown down once; Call
// queues one and waits until it has run.
struct PlainSubject {
  explicit PlainSubject(int workers) : queue(workers) {}
  static int Threads(int workers) { return workers; }
  void Push(Countdown& countdown) {
    queue.Push([&countdown] { countdown.Done(); });
  }
  void Call() {
    Countdown countdown;
    countdown.Reset(1);
    Push(countdown);
    countdown.Wait();
  }
  PlainQueue queue;
};

struct RunLoopSubject {
  explicit RunLoopSubject(RunLoop& loop_) : loop(loop_) {}
  void Push(Countdown& countdown) {
    loop.EnqJob([&countdown](RunLoop::Job&, const std::atomic<bool>&) { countdown.Done(); }, false,
                TimeSpec::Infinite);
  }
  void Call() {
    loop.EnqJob([](RunLoop::Job&, const std::atomic<bool>&) {}, true, TimeSpec::Infinite);
  }
  RunLoop& loop;
};

struct JobQueueSubject : RunLoopSubject {
  explicit JobQueueSubject(int workers)
      : RunLoopSubject(queue),
        queue("bench", Unbounded(), static_cast<ostrel::util::ui64>(workers)) {}
  static int Threads(int workers) { return workers; }
  JobQueue queue;
};

struct ThreadRunLoopSubject : RunLoopSubject {
  explicit ThreadRunLoopSubject(int) : RunLoopSubject(running.Get()) {}
  static int Threads(int) { return 1; }
  RunningThreadRunLoop running;
};

struct PipelineSubject {
  explicit PipelineSubject(int) {}
  static int Threads(int) { return 2; }  // the router's and the stage's
  void Push(Countdown& countdown) {
    const Pipeline::LambdaFunction function =
        [&countdown](Pipeline::Job&, const std::atomic<bool>&) { countdown.Done(); };
    pipeline.Get().EnqJob(&function, &function + 1, false, TimeSpec::Infinite);
  }
  void Call() {
    const Pipeline::LambdaFunction function = [](Pipeline::Job&, const std::atomic<bool>&) {};
    pipeline.Get().EnqJob(&function, &function + 1, true, TimeSpec::Infinite);
  }
  OneStagePipeline pipeline;
};

// Queues count jobs as fast as it can, then waits until all have run.
template <typename Subject>
void RunBatch(Subject& subject, Countdown& countdown, int count) {
  countdown.Reset(count);
  for (int i = 0; i < count; ++i) subject.Push(countdown);
  countdown.Wait();
}

// ---- Timed runs ----

template <typename Subject>
void Throughput(benchmark::State& state) {
  PlacedSubject<Subject> placed(static_cast<int>(state.range(0)));
  Countdown countdown;
  for (auto _ : state) RunBatch(placed.Get(), countdown, BATCH);
  state.SetItemsProcessed(state.iterations() * BATCH);
}

template <typename Subject>
void RoundTrip(benchmark::State& state) {
  PlacedSubject<Subject> placed(1);
  for (auto _ : state) placed.Get().Call();
}

BENCHMARK_TEMPLATE(Throughput, JobQueueSubject)
    ->Name("JobQueueThroughput")
    ->Arg(1)
    ->Arg(8)
    ->UseRealTime();
BENCHMARK_TEMPLATE(Throughput, PlainSubject)
    ->Name("PlainThroughput")
    ->Arg(1)
    ->Arg(8)
    ->UseRealTime();
BENCHMARK_TEMPLATE(Throughput, ThreadRunLoopSubject)
    ->Name("ThreadRunLoopThroughput")
    ->Arg(1)
    ->UseRealTime();
BENCHMARK_TEMPLATE(Throughput, PipelineSubject)->Name("PipelineThroughput")->Arg(1)->UseRealTime();
BENCHMARK_TEMPLATE(RoundTrip, JobQueueSubject)->Name("JobQueueRoundTrip")->UseRealTime();
BENCHMARK_TEMPLATE(RoundTrip, PlainSubject)->Name("PlainRoundTrip")->UseRealTime();

// ---- Counted runs ----

constexpr int COUNTED_JOBS = 100000;

struct Costs {
  double allocations = 0;
  std::optional<double> futexCalls;
  double contextSwitches = 0;
};

// What one job costs when run runs jobs jobs on a subject made for the purpose (its threads
// are started after the futex counter is opened, so they are counted too). A first batch warms
// the subject up.
template <typename Subject, typename Run>
Costs Count(int workers, int jobs, Run run) {
  FutexCounter futex;
  Subject subject(workers);
  Countdown countdown;
  RunBatch(subject, countdown, BATCH);
  const std::optional<std::uint64_t> futexBefore = futex.Read();
  const std::uint64_t switchesBefore = ContextSwitches();
  allocationCount.store(0);
  countingAllocations.store(true);
  run(subject, countdown, jobs);
  countingAllocations.store(false);
  Costs costs;
  costs.allocations = static_cast<double>(allocationCount.load()) / jobs;
  const std::optional<std::uint64_t> futexAfter = futex.Read();
  if (futexBefore && futexAfter) {
    costs.futexCalls = static_cast<double>(*futexAfter - *futexBefore) / jobs;
  }
  costs.contextSwitches = static_cast<double>(ContextSwitches() - switchesBefore) / jobs;
  return costs;
}

template <typename Subject>
Costs CountThroughput(int workers) {
  return Count<Subject>(workers, COUNTED_JOBS, [](Subject& subject, Countdown& countdown, int n) {
    for (int done = 0; done < n; done += BATCH) RunBatch(subject, countdown, BATCH);
  });
}

template <typename Subject>
Costs CountRoundTrip() {
  return Count<Subject>(1, COUNTED_JOBS / 10, [](Subject& subject, Countdown&, int n) {
    for (int i = 0; i < n; ++i) subject.Call();
  });
}

void PrintCosts(const char* what, const Costs& costs) {
  char futex[32] = "-";
  if (costs.futexCalls) std::snprintf(futex, sizeof futex, "%.2f", *costs.futexCalls);
  std::printf("%-36s %12.2f %12s %12.2f\n", what, costs.allocations, futex, costs.contextSwitches);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf(
      "\nTime per job against the plain queue (lower is better; goal for one worker: 3):\n");
  const char* label = "/ baseline";
  reporter.PrintRatio("JobQueue throughput, 1 worker", "JobQueueThroughput/1/real_time",
                      "PlainThroughput/1/real_time", label);
  reporter.PrintRatio("JobQueue throughput, 8 workers", "JobQueueThroughput/8/real_time",
                      "PlainThroughput/8/real_time", label);
  reporter.PrintRatio("ThreadRunLoop throughput", "ThreadRunLoopThroughput/1/real_time",
                      "PlainThroughput/1/real_time", label);
  reporter.PrintRatio("Pipeline, 1 stage (two hops)", "PipelineThroughput/1/real_time",
                      "PlainThroughput/1/real_time", label);
  reporter.PrintRatio("JobQueue round trip of one job", "JobQueueRoundTrip/real_time",
                      "PlainRoundTrip/real_time", label);

  std::printf(
      "\nCosts per job, one worker (allocations: calls of this program's operator new, which the\n"
      "run loops' pool of freed job memory calls only while it grows; futex: the kernel's\n"
      "syscalls:sys_enter_futex tracepoint through perf_event_open, '-' where it cannot be "
      "opened;\n"
      "context switches: getrusage of the process). Goal on the uncontended path: at most 2\n"
      "allocations and 1 futex call.\n");
  std::printf("%-36s %12s %12s %12s\n", "", "allocations", "futex calls", "switches");
  PrintCosts("plain queue, throughput", CountThroughput<PlainSubject>(1));
  PrintCosts("JobQueue, throughput", CountThroughput<JobQueueSubject>(1));
  PrintCosts("ThreadRunLoop, throughput", CountThroughput<ThreadRunLoopSubject>(1));
  PrintCosts("Pipeline (1 stage), throughput", CountThroughput<PipelineSubject>(1));
  PrintCosts("plain queue, round trip", CountRoundTrip<PlainSubject>());
  PrintCosts("JobQueue, round trip", CountRoundTrip<JobQueueSubject>());
  benchmark::Shutdown();
  return 0;
}
