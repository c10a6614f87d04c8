// The in-house logger's producers: the cost of one xLog to the log file (the record is copied
// into the rings; the writer thread formats and writes it) next to the reference, one fprintf of
// the same line to a file under stdio's own lock, with 1 and 8 logging threads.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "dravo/xlog.h"
#include "ratio_reporter.h"

namespace {

FILE* reference_file = nullptr;

void Xlog(benchmark::State& state) {
  std::int64_t refused = 0;
  int i = 0;
  for (auto _ : state) {
    if (!dravo::xLog("bench", dravo::LevelInfo, "void Bench::run(int)", "message number %d of the run", ++i)) {
      ++refused;
    }
  }
  state.counters["refused"] = static_cast<double>(refused);
}

void Fprintf(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    std::fprintf(reference_file, "-bench-\tBench::run message number %d of the run\n", ++i);
  }
}

BENCHMARK(Xlog)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Fprintf)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Log files go under a machine root of the run's own.
  char root[] = "/tmp/bench_dravo.XXXXXX";
  if (::mkdtemp(root) == nullptr) return 1;
  ::setenv("NIMBRA_MACHINE_ROOT", root, 1);
  reference_file = std::fopen((std::string(root) + "/reference.log").c_str(), "w");
  dravo::xLogEnable(true);

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("xLog, 1 thread", "Xlog/real_time/threads:1", "Fprintf/real_time/threads:1", "xLog / fprintf");
  reporter.PrintRatio("xLog, 8 threads", "Xlog/real_time/threads:8", "Fprintf/real_time/threads:8", "xLog / fprintf");
  dravo::xLogShutdown();
  std::fclose(reference_file);
  std::string command = std::string("rm -rf ") + root;
  return std::system(command.c_str()) == 0 ? 0 : 1;
}
