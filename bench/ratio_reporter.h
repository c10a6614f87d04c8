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
  // did not run. With --benchmark_repetitions the medians are compared.
  void PrintRatio(const char* what, const std::string& ours, const std::string& reference,
                  const char* label) const {
    const double a = Time(ours);
    const double b = Time(reference);
    if (a <= 0 || b <= 0) return;
    std::printf("%-36s %s = %.2f\n", what, label, a / b);
  }

 private:
  // The run's median when it was repeated, else its time; 0 when it did not run.
  double Time(const std::string& name) const {
    for (const std::string& key : {name + "_median", name}) {
      const auto found = times.find(key);
      if (found != times.end()) return found->second;
    }
    return 0;
  }

  const bool cpuTime;
  std::map<std::string, double> times;
};
