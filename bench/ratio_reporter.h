#pragma once
// A console reporter for benchmarks that run the project's code beside a reference: it prints
// the runs as usual and keeps each run's time per iteration (real time, or CPU time for
// single-threaded work, which a busy machine disturbs less), so that main can print how many
// times the reference's time ours takes (above 1 is slower). One thread uses it.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(bool cpuTime_ = false) : cpuTime(cpuTime_) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      times[run.benchmark_name()] = cpuTime ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
    }
  }

  // Prints "what  label = ratio" for the runs named ours and reference; nothing when either
  // did not run.
  void PrintRatio(const char* what, const std::string& ours, const std::string& reference,
                  const char* label) const {
    const auto a = times.find(ours);
    const auto b = times.find(reference);
    if (a == times.end() || b == times.end() || b->second <= 0) return;
    std::printf("%-36s %s = %.2f\n", what, label, a->second / b->second);
  }

 private:
  const bool cpuTime;
  std::map<std::string, double> times;
};
