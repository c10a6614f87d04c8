// Patching speed and peak memory of the VCDIFF decoder beside xdelta3 -d, on the same source and
// delta (made by xdelta3 -e -S lzma), made at run time in a temporary folder: small edits all
// over a 256 MiB file; the 256 MiB file's 4 KiB pieces shuffled within each 16 MiB (copies from
// all over the source, which xdelta3 -e still finds); and 2,000 small edits scattered over 12 MB
// of four letters, where xdelta3 -e finds only short matches, so that the delta's copies keep
// jumping between the same few hundred blocks of the source. Each tool runs as its own process
// (ours is this program again, applying the delta as the update pipeline does: 16 KiB delta
// chunks and source blocks), several times in turn after the disk caches were flushed, timed
// from start to exit; the best wall time, the best CPU time (user and system, which a busy
// machine disturbs less) and the peak resident memory from the kernel are printed with the
// ratios. The goal is a time ratio of at most 1 with no more memory.
//   bench_vcdiff                          run the comparison
//   bench_vcdiff small|moved|scattered    run one case of it
//   bench_vcdiff apply SOURCE DELTA OUT   apply one delta (what the comparison times)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vcdiff/descriptor_files.h"
#include "vcdiff/patch.h"

namespace {

constexpr std::size_t kSize = 256u << 20;
constexpr std::size_t kPiece = 4096;
constexpr std::size_t kShuffleSpan = 16u << 20;
constexpr std::size_t kScatteredSize = 12000000;
constexpr int kScatteredEdits = 2000;

enum class shape { small_edits, moved_pieces, scattered_edits };

int apply(const char* source, const char* delta, const char* out) {
  const int delta_fd = ::open(delta, O_RDONLY | O_CLOEXEC);
  const int source_fd = ::open(source, O_RDONLY | O_CLOEXEC);
  const int out_fd = ::open(out, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (delta_fd < 0 || source_fd < 0 || out_fd < 0) {
    std::perror("open");
    return 1;
  }
  try {
    vcdiff::patch(vcdiff::descriptor_files(delta_fd, source_fd, out_fd));
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "patch failed: %s\n", failure.what());
    return 1;
  }
  return ::close(out_fd) == 0 ? 0 : 1;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

std::string random_bytes(std::size_t size, std::mt19937_64& generator) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = generator();
    std::memcpy(&bytes[i], &word, 8);
  }
  return bytes;
}

// Every 0.5 to 2 MiB: some new bytes in, some old bytes out.
std::string small_edits(const std::string& source, std::mt19937_64& generator) {
  std::string target;
  target.reserve(source.size() + source.size() / 100);
  for (std::size_t at = 0; at < source.size();) {
    const std::size_t keep = std::min(source.size() - at, (512u << 10) + generator() % (1536u << 10));
    target.append(source, at, keep);
    target += random_bytes(8 * (1 + generator() % 500), generator);
    at += keep + generator() % 2000;
  }
  return target;
}

std::string shuffled_pieces(const std::string& source, std::mt19937_64& generator) {
  std::string target;
  target.reserve(source.size());
  for (std::size_t span = 0; span < source.size(); span += kShuffleSpan) {
    std::vector<std::size_t> starts;
    for (std::size_t at = span; at < std::min(source.size(), span + kShuffleSpan); at += kPiece) starts.push_back(at);
    std::shuffle(starts.begin(), starts.end(), generator);
    for (std::size_t at : starts) target.append(source, at, kPiece);
  }
  return target;
}

// Four letters at random, each edit 1 to 8 random bytes written over them.
std::string scattered_edits(std::string& source, std::mt19937_64& generator) {
  source = random_bytes(kScatteredSize, generator);
  for (char& c : source) c = static_cast<char>('a' + (static_cast<unsigned char>(c) & 3));
  std::string target = source;
  for (int edit = 0; edit < kScatteredEdits; ++edit) {
    const std::size_t at = generator() % (target.size() - 8);
    for (std::size_t i = 0, count = 1 + generator() % 8; i < count; ++i) target[at + i] = static_cast<char>(generator());
  }
  return target;
}

struct measure {
  double seconds = 0;
  double cpu_seconds = 0;  // user and system
  long peak_kib = 0;
};

// Runs argv to its end; its wall time and peak resident memory.
measure run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(child, &status, 0, &usage);
  measure result;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.cpu_seconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  result.peak_kib = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return result;
}

bool same_file(const std::string& a, const std::string& b) {
  std::ifstream one(a, std::ios::binary), two(b, std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  for (;;) {
    one.read(x.data(), std::streamsize(x.size()));
    two.read(y.data(), std::streamsize(y.size()));
    if (one.gcount() != two.gcount() || std::memcmp(x.data(), y.data(), std::size_t(one.gcount())) != 0) return false;
    if (one.gcount() == 0) return true;
  }
}

// Writes the files of one case; the inputs leave memory before any tool runs, so that they do
// not count in the tools' peak memory.
void make_case(const std::string& dir, shape kind) {
  std::mt19937_64 generator(42);
  std::string source, target;
  if (kind == shape::scattered_edits) {
    target = scattered_edits(source, generator);
  } else {
    source = random_bytes(kSize, generator);
    target = kind == shape::moved_pieces ? shuffled_pieces(source, generator) : small_edits(source, generator);
  }
  write_file(dir + "/source", source);
  write_file(dir + "/target", target);
}

void compare(const std::string& dir, const char* name, shape kind, int rounds) {
  const std::string source = dir + "/source", target = dir + "/target", delta = dir + "/delta";
  make_case(dir, kind);
  run({"xdelta3", "-e", "-S", "lzma", "-f", "-q", "-s", source, target, delta});
  struct stat info {};
  ::stat(delta.c_str(), &info);
  ::unlink(target.c_str());

  measure reference{1e9, 1e9, 0}, ours{1e9, 1e9, 0};
  for (int round = 0; round < rounds; ++round) {
    for (measure* best : {&reference, &ours}) {
      const std::string out = dir + (best == &ours ? "/by_vcdiff" : "/by_xdelta3");
      ::unlink(out.c_str());
      ::sync();
      const measure one = best == &ours ? run({"/proc/self/exe", "apply", source, delta, out})
                                        : run({"xdelta3", "-d", "-f", "-q", "-s", source, delta, out});
      best->seconds = std::min(best->seconds, one.seconds);
      best->cpu_seconds = std::min(best->cpu_seconds, one.cpu_seconds);
      best->peak_kib = std::max(best->peak_kib, one.peak_kib);
    }
  }
  if (!same_file(dir + "/by_xdelta3", dir + "/by_vcdiff")) {
    std::fprintf(stderr, "%s: the outputs differ\n", name);
    std::exit(1);
  }
  std::printf("%-12s delta %7ld KiB | xdelta3 -d %6.3f s (CPU %6.3f s) %7ld KiB | vcdiff %6.3f s (CPU %6.3f s) %7ld KiB"
              " | time ratio %.2f, CPU time ratio %.2f, memory ratio %.2f\n",
              name, long(info.st_size / 1024), reference.seconds, reference.cpu_seconds, reference.peak_kib,
              ours.seconds, ours.cpu_seconds, ours.peak_kib, ours.seconds / reference.seconds,
              ours.cpu_seconds / reference.cpu_seconds, double(ours.peak_kib) / double(reference.peak_kib));
  for (const char* file : {"/by_xdelta3", "/by_vcdiff", "/delta", "/source"}) ::unlink((dir + file).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "apply") == 0) return apply(argv[2], argv[3], argv[4]);
  struct one_case {
    const char* key;
    const char* name;
    shape kind;
    int rounds;
  };
  const one_case cases[] = {{"small", "small edits", shape::small_edits, 3},
                            {"moved", "moved pieces", shape::moved_pieces, 3},
                            {"scattered", "scattered", shape::scattered_edits, 9}};
  const char* only = argc == 2 ? argv[1] : nullptr;
  if (argc > 2 || (only != nullptr && std::none_of(std::begin(cases), std::end(cases), [only](const one_case& c) {
                     return std::strcmp(c.key, only) == 0;
                   }))) {
    std::fprintf(stderr, "usage: %s [small|moved|scattered | apply SOURCE DELTA OUT]\n", argv[0]);
    return 2;
  }
  const char* base = std::getenv("TMPDIR");
  std::string dir = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/bench_vcdiff.XXXXXX";
  if (::mkdtemp(&dir[0]) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  for (const one_case& c : cases) {
    if (only == nullptr || std::strcmp(c.key, only) == 0) compare(dir, c.name, c.kind, c.rounds);
  }
  ::rmdir(dir.c_str());
  return 0;
}
