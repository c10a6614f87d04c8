// The shared utilities' hot paths beside their references, in one run:
// - sha256_hex_file of a 64 MiB file (in the page cache) against `sha256sum` on the same file;
// - rw_lock under 8 threads, 9 reads to 1 write, against std::shared_mutex.
// Prints the ratios ours / reference at the end (above 1: slower).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "ratio_reporter.h"
#include "vexo/util/digest.h"
#include "vexo/util/rw_lock.h"
#include "vexo/util/rw_lock_guard.h"

namespace {

// A file of 64 MiB in the temporary folder, removed at the end of the run.
class digest_file {
 public:
  digest_file() {
    const char* dir = std::getenv("TMPDIR");
    path = std::string(dir != nullptr && dir[0] == '/' ? dir : "/tmp") + "/bench_digest.XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd >= 0) close(fd);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
    for (int i = 0; i < 64; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  ~digest_file() { unlink(path.c_str()); }

  std::string path;
};

digest_file& file() {
  static digest_file made;
  return made;
}

void Sha256HexFile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vexo::util::sha256_hex_file(file().path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) << 26);
}

void Sha256sum(benchmark::State& state) {
  const std::string command = "sha256sum '" + file().path + "' >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) << 26);
}

vexo::util::rw_lock ours;
std::shared_mutex reference;
long guarded = 0;

void RwLockMostlyReads(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    if (++i % 10 == 0) {
      vexo::util::writer_lock_guard guard(ours);
      ++guarded;
    } else {
      vexo::util::reader_lock_guard guard(ours);
      benchmark::DoNotOptimize(guarded);
    }
  }
}

void SharedMutexMostlyReads(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    if (++i % 10 == 0) {
      std::unique_lock<std::shared_mutex> guard(reference);
      ++guarded;
    } else {
      std::shared_lock<std::shared_mutex> guard(reference);
      benchmark::DoNotOptimize(guarded);
    }
  }
}

BENCHMARK(Sha256HexFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RwLockMostlyReads)->Threads(8)->UseRealTime();
BENCHMARK(SharedMutexMostlyReads)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Real time: the reference digest runs in a child process.
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nTime per operation (lower is better):\n");
  reporter.PrintRatio("SHA-256 of a 64 MiB file", "Sha256HexFile/real_time", "Sha256sum/real_time",
                      "sha256_hex_file / sha256sum");
  reporter.PrintRatio("lock, 8 threads, 9 reads to 1 write", "RwLockMostlyReads/real_time/threads:8",
                      "SharedMutexMostlyReads/real_time/threads:8", "rw_lock / std::shared_mutex");
  benchmark::Shutdown();
  return 0;
}
