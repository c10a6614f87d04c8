// The installer's file step and record beside plain tools, in one run:
// - installing a depot of 20,000 files of 4 KiB (in 100 folders), and of one 128 MiB file,
//   against `cp -r` of the same tree;
// - saving the record of 10,000 files (printed, sorted, written whole under the lock) against
//   one plain write of the same text.
// Each case installs into a fresh folder of a machine root under the temporary folder; removing
// the previous copy is outside the timing. Prints the ratios ours / reference at the end (above
// 1: slower).

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ostrel/util/LoggerMgr.h"
#include "ratio_reporter.h"
#include "vexo/configuration/paths.h"
#include "vexo/installer/installation_file.h"
#include "vexo/installer/installer.h"
#include "vexo/installer/tags.h"
#include "vexo/util/platform/files.h"

namespace {

// Everything a run writes lives in one temporary folder, created on the first call here and
// removed by an exit handler. That first call also sets the machine root in the environment, so it
// has to come before the installer's paths are asked for. Source trees are built once per name and
// shared by the install and copy benchmarks, which empty their targets while the clock is paused.
// The record benchmarks prepare their data first and then rewrite one file again and again. main
// looks up results by their full registered names.
std::string run_folder() {
  // Never destroyed: the removal at exit still needs it.
  static const std::string* const folder = [] {
    // A relative TMPDIR is ignored in favour of /tmp, so the folder does not depend on the working
    // directory.
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && dir[0] == '/' ? dir : "/tmp") + "/bench_installer.XXXXXX";
    // mkdtemp replaces the six X characters in place, so path holds the real name afterwards, and
    // the machine root is built from it.
    if (mkdtemp(path.data()) == nullptr) std::abort();
    ::setenv("NIMBRA_MACHINE_ROOT", (path + "/machine").c_str(), 1);
    std::atexit([] { std::system(("rm -rf '" + run_folder() + "'").c_str()); });
    return new std::string(path);
  }();
  return *folder;
}

// Runs a command and waits for it. A failure is printed, but the caller is not told and goes on.
void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

// Writes size bytes by repeating a block of at most 1 MiB, so the large file needs little memory:
// 128 MiB is the same block 128 times. A size of 0 leaves an empty file, since the loop ends
// before its first step.
void write_file(const std::string& path, std::size_t size, std::uint32_t seed) {
  std::string bytes(std::min<std::size_t>(size, 1 << 20), '\0');
  std::uint32_t x = seed;
  // A linear congruential generator whose unsigned product wraps at 32 bits; the top byte of each
  // state is used. Seed 1 gives 1103527590, whose top byte is 65.
  for (char& c : bytes) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::size_t written = 0; written < size; written += bytes.size()) {
    out.write(bytes.data(), static_cast<std::streamsize>(std::min(bytes.size(), size - written)));
  }
}

// The depot folder holding the tree `name`.
const std::string& depot(const std::string& name) {
  // Trees already built, by name. References into a std::map stay valid when others are added, so
  // the returned string can be held.
  static std::map<std::string, std::string> made;
  auto found = made.find(name);
  if (found != made.end()) return found->second;
  // The result is this common parent and not the tree itself; callers add the name or pass it as
  // the entry's source.
  const std::string folder = run_folder() + "/depot";
  const std::string tree = folder + "/" + name;
  shell("mkdir -p '" + tree + "'");
  // "small" makes 100 folders of 200 files, 20,000 in all; any other name gets the single large
  // file.
  if (name == "small") {
    for (int d = 0; d < 100; ++d) {
      const std::string sub = tree + "/d" + std::to_string(d);
      ::mkdir(sub.c_str(), 0755);
      // The seed differs for each file because f stays below 1000: folder 3, file 7 gets 3007.
      for (int f = 0; f < 200; ++f) write_file(sub + "/f" + std::to_string(f), 4096, d * 1000 + f);
    }
  } else {
    write_file(tree + "/large.bin", 128 << 20, 1);
  }
  return made.emplace(name, folder).first->second;
}

// Times one call of the file step per iteration. The depot is built before the loop, so its cost
// is not measured.
void install_tree(benchmark::State& state, const std::string& name) {
  const std::string depot_folder = depot(name);
  vexo::installer::installer object;
  const vexo::installer::tag_map tags = vexo::installer::build_tag_map({}, {});
  vexo::protocol::installer::Installer_File entry;
  entry.set_source(name);
  entry.set_destination("{backend_root}");
  // depot() has already gone through run_folder(), so the machine root is set by the time this
  // path is worked out.
  const std::string target = vexo::configuration::paths::install_root().string();
  for (auto _ : state) {
    state.PauseTiming();
    shell("rm -rf '" + target + "'");
    // The installer object is reused, so its record is emptied together with the target folder,
    // and each iteration starts as a first installation.
    object.installation.Clear();
    state.ResumeTiming();
    // The step reports failure through this flag, so it starts as true in each iteration.
    bool ok = true;
    benchmark::DoNotOptimize(object._install_file(entry, depot_folder, tags, {}, ok));
    if (!ok) state.SkipWithError("installation failed");
  }
}

void copy_tree(benchmark::State& state, const std::string& name) {
  const std::string depot_folder = depot(name);
  const std::string target = run_folder() + "/copy";
  for (auto _ : state) {
    state.PauseTiming();
    // The target is created again so that cp places the tree inside it, as copy/small for example.
    shell("rm -rf '" + target + "' && mkdir -p '" + target + "'");
    state.ResumeTiming();
    // The timed part includes starting a shell and the cp process.
    shell("cp -r '" + depot_folder + "/" + name + "' '" + target + "/'");
  }
}

void BM_install_small_files(benchmark::State& state) { install_tree(state, "small"); }
void BM_cp_small_files(benchmark::State& state) { copy_tree(state, "small"); }
void BM_install_large_file(benchmark::State& state) { install_tree(state, "large"); }
void BM_cp_large_file(benchmark::State& state) { copy_tree(state, "large"); }

// Builds a repeatable record: file 205 gets folder5/file205. Consecutive entries are in different
// folders, so the list is not in path order. The digest is one letter from a to f repeated 64
// times, which has the form of a SHA-256 in hex.
vexo::protocol::installer::Installation record_of(int files) {
  vexo::protocol::installer::Installation record;
  for (int i = 0; i < files; ++i) {
    auto* file = record.add_files();
    file->set_path("/machine/C/Program Files/NIMBRA/data/folder" + std::to_string(i % 100) + "/file" + std::to_string(i));
    file->set_sha256(std::string(64, 'a' + i % 6));
  }
  return record;
}

// The record is built once, outside the loop; the loop replaces the same file each time.
void BM_save_record(benchmark::State& state) {
  const auto record = record_of(10000);
  const std::string path = run_folder() + "/installation.json";
  for (auto _ : state) vexo::installer::installer::save_installation(record, path);
}

void BM_write_record_text(benchmark::State& state) {
  // The text is produced before the loop, leaving just the write in the baseline's timing.
  const std::string text = vexo::installer::installation_to_text(record_of(10000));
  const std::string path = run_folder() + "/plain.json";
  for (auto _ : state) vexo::util::platform::bin_write(path, text);
}

// Real time is used because cp works in a child process, whose CPU time this process's clock does
// not include. Both settings become part of the name: "/iterations:3/real_time".
BENCHMARK(BM_install_small_files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_cp_small_files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_install_large_file)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_cp_large_file)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// Without a fixed count the benchmark library chooses the iterations, so these names end in
// "/real_time" alone.
BENCHMARK(BM_save_record)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_write_record_text)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  run_folder();
  // The file step logs every file at Info: only its warnings and errors are printed here.
  ostrel::util::GlobalLoggerMgr::Instance().Reset(ostrel::util::LoggerMgr::Warning, ostrel::util::LoggerMgr::All, 0,
                                                  false, "GlobalLoggerMgr", -1, 0xFFFFFFFFu);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The lookup names repeat the suffixes from the registrations above; changing the iteration
  // count there means changing them here.
  reporter.PrintRatio("20,000 files of 4 KiB", "BM_install_small_files/iterations:3/real_time",
                      "BM_cp_small_files/iterations:3/real_time", "install / cp -r");
  reporter.PrintRatio("one file of 128 MiB", "BM_install_large_file/iterations:3/real_time",
                      "BM_cp_large_file/iterations:3/real_time", "install / cp -r");
  reporter.PrintRatio("record of 10,000 files", "BM_save_record/real_time", "BM_write_record_text/real_time",
                      "save / plain write");
  benchmark::Shutdown();
  return 0;
}
