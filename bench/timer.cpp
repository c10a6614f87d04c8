// Timer jitter and scheduler cost. Jitter: how late a one-shot Timer's alarm runs after its span,
// next to a plain sleep_until on the steady clock (the floor: the system's own wake-up latency);
// the ratio of the "late_us" counters is the figure to watch. Scheduler: 10k entries scheduled
// over 100 ms, timed until the last has run, and scheduling then cancelling 10k entries.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/util/JobQueue.h"
#include "ostrel/util/RunLoopScheduler.h"
#include "ostrel/util/Timer.h"

namespace {

using Clock = std::chrono::steady_clock;
using ostrel::util::TimeSpec;

// Signals each alarm with its time.
class AlarmSignal : public ostrel::util::Timer::Callback {
 public:
  void Alarm(ostrel::util::Timer&) override {
    std::lock_guard<std::mutex> guard(mutex);
    firedAt = Clock::now();
    fired = true;
    changed.notify_all();
  }

  Clock::time_point Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return fired; });
    fired = false;
    return firedAt;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool fired = false;
  Clock::time_point firedAt;
};

// Reports the mean and worst lateness of the iterations, in microseconds.
class Lateness {
 public:
  void Add(Clock::duration late) {
    const double us = std::chrono::duration<double, std::micro>(late).count();
    total += us;
    worst = std::max(worst, us);
    ++count;
  }
  void Report(benchmark::State& state) const {
    state.counters["late_us"] = count != 0 ? total / static_cast<double>(count) : 0;
    state.counters["worst_late_us"] = worst;
  }

 private:
  double total = 0;
  double worst = 0;
  long count = 0;
};

void TimerJitter(benchmark::State& state) {
  const auto span = std::chrono::milliseconds(state.range(0));
  AlarmSignal alarm;
  ostrel::util::Timer timer(alarm, "bench", false);
  Lateness lateness;
  for (auto _ : state) {
    const auto start = Clock::now();
    timer.Start(TimeSpec::FromMilliseconds(state.range(0)), false);
    const auto fired = alarm.Wait();
    lateness.Add(fired - (start + span));
    state.SetIterationTime(std::chrono::duration<double>(fired - start).count());
  }
  lateness.Report(state);
}
BENCHMARK(TimerJitter)->Arg(10)->Arg(50)->Iterations(40)->UseManualTime();

void SteadyClockSleepJitter(benchmark::State& state) {
  const auto span = std::chrono::milliseconds(state.range(0));
  Lateness lateness;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::this_thread::sleep_until(start + span);
    const auto woke = Clock::now();
    lateness.Add(woke - (start + span));
    state.SetIterationTime(std::chrono::duration<double>(woke - start).count());
  }
  lateness.Report(state);
}
BENCHMARK(SteadyClockSleepJitter)->Arg(10)->Arg(50)->Iterations(40)->UseManualTime();

constexpr int ENTRIES = 10000;

// Counts the jobs that ran.
class Counter {
 public:
  void Ran() {
    std::lock_guard<std::mutex> guard(mutex);
    if (++count == ENTRIES) changed.notify_all();
  }
  void WaitForAll() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return count >= ENTRIES; });
    count = 0;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
};

ostrel::util::JobQueue MakeTarget() {
  return ostrel::util::JobQueue(
      "bench-target",
      ostrel::util::RefCounted::SharedPtr<ostrel::util::RunLoop::JobExecutionPolicy>(
          new ostrel::util::RunLoop::FIFOJobExecutionPolicy(SIZE_MAX)),
      1);
}

ostrel::util::RefCounted::SharedPtr<ostrel::util::RunLoop::Job> CountingJob(Counter& counter) {
  return ostrel::util::RefCounted::SharedPtr<ostrel::util::RunLoop::Job>(
      new ostrel::util::RunLoop::LambdaJob(
          [&counter](ostrel::util::RunLoop::Job&, const std::atomic<bool>&) { counter.Ran(); }));
}

// 10k entries due over 100 ms, in shuffled order; timed until the last has run.
void SchedulerTenThousandEntries(benchmark::State& state) {
  ostrel::util::JobQueue target = MakeTarget();
  ostrel::util::RunLoopScheduler scheduler;
  Counter counter;
  for (auto _ : state) {
    for (int i = 0; i < ENTRIES; ++i) {
      const int ms = (i * 7919) % 100;  // a fixed permutation of the spread
      scheduler.ScheduleRunLoopJob(CountingJob(counter), TimeSpec::FromMilliseconds(ms), target);
    }
    counter.WaitForAll();
  }
  state.SetItemsProcessed(state.iterations() * ENTRIES);
}
BENCHMARK(SchedulerTenThousandEntries)->Unit(benchmark::kMillisecond)->UseRealTime();

// Scheduling 10k entries far out, then cancelling each by id.
void SchedulerScheduleAndCancel(benchmark::State& state) {
  ostrel::util::JobQueue target = MakeTarget();
  ostrel::util::RunLoopScheduler scheduler;
  Counter counter;
  std::vector<std::string> ids;
  ids.reserve(ENTRIES);
  for (auto _ : state) {
    for (int i = 0; i < ENTRIES; ++i) {
      ids.push_back(scheduler.ScheduleRunLoopJob(
          CountingJob(counter), TimeSpec::FromSeconds(3600 + (i * 7919) % ENTRIES), target));
    }
    for (const std::string& id : ids) scheduler.CancelJob(id);
    ids.clear();
  }
  state.SetItemsProcessed(state.iterations() * ENTRIES);
}
BENCHMARK(SchedulerScheduleAndCancel)->Unit(benchmark::kMillisecond)->UseRealTime();

// Cancelling one of n waiting entries (n from 1k to 100k), then scheduling it again so that n
// stays: the time per pair should grow with log n (and the cache misses of a larger heap), not
// with n.
void SchedulerCancelOne(benchmark::State& state) {
  ostrel::util::JobQueue target = MakeTarget();
  ostrel::util::RunLoopScheduler scheduler;
  Counter counter;
  const int entries = static_cast<int>(state.range(0));
  std::vector<ostrel::util::RefCounted::SharedPtr<ostrel::util::RunLoop::Job>> jobs;
  for (int i = 0; i < entries; ++i) {
    jobs.push_back(CountingJob(counter));
    scheduler.ScheduleRunLoopJob(jobs.back(), TimeSpec::FromSeconds(3600 + (i * 7919) % entries),
                                 target);
  }
  int next = 0;
  for (auto _ : state) {
    const auto& job = jobs[static_cast<std::size_t>(next)];
    scheduler.CancelJob(job->id);
    scheduler.ScheduleRunLoopJob(job, TimeSpec::FromSeconds(7200 + next), target);
    next = (next + 7919) % entries;
  }
}
BENCHMARK(SchedulerCancelOne)->RangeMultiplier(10)->Range(1000, 100000);

}  // namespace

BENCHMARK_MAIN();
