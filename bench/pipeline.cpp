// The depot road's heavy steps beside the tools that do the same, in one run:
// - xz_decompress of a 32 MiB depot against `xz -d -T1`;
// - the depot digest (sha256_hex_file) of 128 MiB against `openssl dgst -sha256`;
// - reading a capsule's entries into files, one 128 MiB entry and 20,000 entries of 4 KiB,
//   against `tar -xf` of the same content.
// Each input is made in the temporary folder (and so in the page cache) the first time a
// benchmark needs it, before its timing starts. Prints the ratios ours / reference at the end
// (above 1: slower).

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "ratio_reporter.h"
#include "vexo/pipeline/tarnel_capsule.h"
#include "vexo/pipeline/xz_decompress.h"
#include "vexo/util/digest.h"

namespace {

// The first call makes the folder and registers its removal; later calls return the same path.
// TMPDIR counts only when it is an absolute path, otherwise /tmp is used.
std::string run_folder() {
  // Never destroyed: the removal at exit still needs it.
  static const std::string* const folder = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && dir[0] == '/' ? dir : "/tmp") + "/bench_pipeline.XXXXXX";
    // mkdtemp replaces the X's in place, so path holds the real folder name only after this call.
    if (mkdtemp(path.data()) == nullptr) std::abort();
    // atexit takes a plain function pointer, so the lambda can capture nothing and gets the path
    // by calling run_folder() again, which by then returns the finished static.
    std::atexit([] { std::system(("rm -rf '" + run_folder() + "'").c_str()); });
    return new std::string(path);
  }();
  return *folder;
}

// A command that fails is only reported on stderr; the caller gets no result and carries on.
void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

// Compressible bytes with some structure, as depots are.
std::string block(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // The top four bits choose the kind of byte: 0 to 11, about three in four, give a letter from
    // 'a' to 'p' by the next four bits, the rest give a raw byte. With seed 0 the first x is
    // 12345, whose upper eight bits are 0, so the first byte is 'a'. The same seed gives the same
    // bytes in every run.
    bytes[i] = (x >> 28) < 12 ? static_cast<char>('a' + (x >> 24) % 16) : static_cast<char>(x >> 16);
  }
  return bytes;
}

// One 1 MiB block is repeated until the size is reached, so larger files repeat themselves with
// that period. The last write is cut to what remains: a 4096-byte file takes only the start of the
// block, and size 0 leaves an empty file.
void write_file(const std::string& path, std::size_t size, std::uint32_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string piece = block(1 << 20, seed);
  for (std::size_t written = 0; written < size; written += piece.size()) {
    out.write(piece.data(), static_cast<std::streamsize>(std::min(piece.size(), size - written)));
  }
}

const std::string& xz_file() {
  static const std::string path = [] {
    const std::string plain = run_folder() + "/depot";
    write_file(plain, 32 << 20, 7);
    // -k keeps the plain file beside the compressed one, and -f lets xz replace an existing
    // output.
    shell("xz -6 -T1 -k -f '" + plain + "'");
    return plain + ".xz";
  }();
  return path;
}

const std::string& digest_file() {
  static const std::string path = [] {
    const std::string file = run_folder() + "/digest";
    write_file(file, 128 << 20, 9);
    return file;
  }();
  return path;
}

// A capsule and a tar archive of the same files: the entries' folder, capsule and tar paths.
struct packed {
  std::string capsule;
  std::string tar;
};

// Shifting puts the lowest byte first whatever the host's byte order: 4096 (0x1000) becomes 00 10
// 00 00.
std::string u32le(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// The capsule is a magic number, the header's length, the JSON header, then for each file its size
// and bytes. The bodies must follow the order of the header's list, because read_capsule_into
// pairs them by position. Sizes are stored in 32 bits, so an entry must stay below 4 GiB.
packed pack(const std::string& name, std::size_t count, std::size_t size) {
  const std::string folder = run_folder() + "/" + name;
  ::mkdir(folder.c_str(), 0700);
  ::mkdir((folder + "/content").c_str(), 0700);
  nlohmann::json files = nlohmann::json::array();
  for (std::size_t i = 0; i < count; ++i) files.push_back({{"name", "f" + std::to_string(i)}, {"mode", 420}});
  const std::string header = nlohmann::json{{"files", files}}.dump();
  std::ofstream capsule(folder + "/capsule", std::ios::binary | std::ios::trunc);
  capsule << u32le(0x20170110) << u32le(static_cast<std::uint32_t>(header.size())) << header;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string path = folder + "/content/f" + std::to_string(i);
    write_file(path, size, static_cast<std::uint32_t>(i));
    std::ifstream in(path, std::ios::binary);
    // size must be above 0: inserting an empty stream buffer sets failbit on the capsule, and the
    // entries after it would not be written.
    capsule << u32le(static_cast<std::uint32_t>(size)) << in.rdbuf();
  }
  capsule.close();
  // Archiving "." from inside the content folder stores relative names, so the archive can be
  // unpacked into whatever folder -C names.
  shell("tar -cf '" + folder + "/archive.tar' -C '" + folder + "/content' .");
  shell("rm -rf '" + folder + "/content'");
  return {folder + "/capsule", folder + "/archive.tar"};
}

const packed& one_large() {
  static const packed made = pack("large", 1, 128 << 20);
  return made;
}

const packed& many_small() {
  static const packed made = pack("small", 20000, 4096);
  return made;
}

// Reads every entry in pieces of at most 8 MiB and writes it to its file, as unpacking does.
void read_capsule_into(const std::string& capsule_path, const std::string& folder) {
  // The calls follow the file's layout: magic, header, then a size before the bytes of each entry.
  // files() is used only after read_header, as the names come from the header.
  vexo::pipeline::tarnel_capsule capsule(capsule_path);
  capsule.open();
  capsule.read_magic();
  capsule.read_header();
  for (const auto& file : capsule.files()) {
    std::uint32_t left = capsule.read_size();
    FILE* out = std::fopen((folder + "/" + file.name).c_str(), "wb");
    while (left > 0) {
      // 0x800000 is 8 MiB, so the 128 MiB entry takes 16 rounds and a 4 KiB entry one. The
      // explicit template argument is needed because left and the literal have different types.
      const std::size_t piece = std::min<std::uint32_t>(left, 0x800000);
      const std::vector<std::uint8_t> bytes = capsule.read_at_least(piece);
      std::fwrite(bytes.data(), 1, bytes.size(), out);
      left -= static_cast<std::uint32_t>(piece);
    }
    std::fclose(out);
  }
}

// Emptying the folder makes each iteration create its files anew instead of overwriting the last
// one's. The callers pause the timer around it.
std::string fresh_target() {
  const std::string target = run_folder() + "/target";
  shell("rm -rf '" + target + "'");
  ::mkdir(target.c_str(), 0700);
  return target;
}

void XzDecompress(benchmark::State& state) {
  const std::string out = run_folder() + "/xz_out";
  // Makes the input before the loop; otherwise the first iteration would also time writing and
  // compressing it.
  xz_file();
  for (auto _ : state) vexo::pipeline::xz_decompress(xz_file(), out, [](std::uint64_t) {});
  // Shifting by 25 multiplies by 32 MiB, the decompressed size, so three iterations count as 96
  // MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) << 25);
}

void XzCommand(benchmark::State& state) {
  // Building the command calls xz_file(), so the input exists before timing even when this
  // benchmark runs alone. The timed part includes starting the shell and xz.
  const std::string command = "xz -d -T1 -c '" + xz_file() + "' > '" + run_folder() + "/xz_ref'";
  for (auto _ : state) shell(command);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) << 25);
}

void Sha256HexFile(benchmark::State& state) {
  digest_file();
  // DoNotOptimize keeps the compiler from dropping the digest, whose value is not used otherwise.
  for (auto _ : state) benchmark::DoNotOptimize(vexo::util::sha256_hex_file(digest_file()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) << 27);
}

void OpensslDgst(benchmark::State& state) {
  const std::string command = "openssl dgst -sha256 '" + digest_file() + "' >/dev/null";
  for (auto _ : state) shell(command);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) << 27);
}

void CapsuleLarge(benchmark::State& state) {
  // Makes the capsule and the tar together, so whichever of the two large benchmarks runs first
  // does the packing, untimed.
  one_large();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string target = fresh_target();
    state.ResumeTiming();
    read_capsule_into(one_large().capsule, target);
  }
}

void TarLarge(benchmark::State& state) {
  one_large();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string target = fresh_target();
    state.ResumeTiming();
    shell("tar -xf '" + one_large().tar + "' -C '" + target + "'");
  }
}

void CapsuleSmall(benchmark::State& state) {
  many_small();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string target = fresh_target();
    state.ResumeTiming();
    read_capsule_into(many_small().capsule, target);
  }
}

void TarSmall(benchmark::State& state) {
  many_small();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string target = fresh_target();
    state.ResumeTiming();
    shell("tar -xf '" + many_small().tar + "' -C '" + target + "'");
  }
}

}  // namespace

// Wall time is needed because the reference tools work in child processes, whose CPU time is not
// counted as this process's. Iterations(3) and UseRealTime also become part of the benchmark's
// name, which main spells out, so a change here must be made there too.
BENCHMARK(XzDecompress)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(XzCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Sha256HexFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(CapsuleLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(TarLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(CapsuleSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(TarSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The ratios come after the run, which fills the reporter. The first name is our side and the
  // second the reference.
  reporter.PrintRatio("xz decode", "XzDecompress/iterations:3/real_time", "XzCommand/iterations:3/real_time",
                      "xz_decompress / xz -d -T1");
  reporter.PrintRatio("depot digest", "Sha256HexFile/iterations:3/real_time", "OpensslDgst/iterations:3/real_time",
                      "sha256_hex_file / openssl dgst");
  reporter.PrintRatio("capsule, one 128 MiB entry", "CapsuleLarge/iterations:3/real_time",
                      "TarLarge/iterations:3/real_time", "capsule / tar -x");
  reporter.PrintRatio("capsule, 20,000 entries of 4 KiB", "CapsuleSmall/iterations:3/real_time",
                      "TarSmall/iterations:3/real_time", "capsule / tar -x");
  benchmark::Shutdown();
  return 0;
}
