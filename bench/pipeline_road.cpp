// The whole road of one depot through the pipeline beside the standard tools doing the same work
// on the same bytes, in one run, over loopback from python3's http.server:
// - the xz form of a new depot (check, download, decompress, digest, signature, cache and unpack)
//   against `curl | xz -d | tee | sha256sum` of the same depot file, `openssl dgst -verify` of
//   the depot's digest with its signature, a synced copy for the cache and `tar -x` of the same
//   files (tar cannot read a capsule);
// - a delta of the cached older depot (xdelta_enabled) against `curl | xdelta3 -d | tee |
//   sha256sum`, the same signature check, copy and `tar -x`.
// Either road must succeed or the run fails: the tools' road in every step, the signature
// verified; the pipeline's road up to a ready update, having fetched the new depot in the form
// measured and in no other (the server notes the paths asked for), so that a fall-back to another
// form fails too. The channel is written once by scripts/make_update_channel.py; the depot's size
// is NIMBRA_BENCH_DEPOT_MIB (default 256). Prints the ratios pipeline / tools (above 1: slower) and the peak resident
// memory of this process, which runs the pipeline (the same for any size).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <nlohmann/json.hpp>

#include "ostrel/util/LoggerMgr.h"
#include "ratio_reporter.h"
#include "vexo/configuration/paths.h"
#include "vexo/pipeline/capsule_unpacker.h"
#include "vexo/pipeline/pipeline.h"
#include "vexo/settings/settings.h"
#include "vexo/util/feature_flags/feature_keys.h"
#include "vexo/util/feature_flags/features.h"

namespace {

namespace fs = boost::filesystem;
using vexo::protocol::updates::Status;

// Runs the command with bash, a pipeline failing when any of its commands fails.
bool shell(const std::string& command) {
  std::string quoted = "'";
  for (const char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  if (std::system(("bash -o pipefail -c " + quoted + "'").c_str()) == 0) return true;
  std::fprintf(stderr, "failed: %s\n", command.c_str());
  return false;
}

// What the bench needs made: without it no figure means anything.
void must(const std::string& command) {
  if (!shell(command)) std::exit(1);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class memory_settings : public vexo::settings::storage {
 public:
  std::string description() const override { return "memory"; }
  std::string read() override { return R"({"settings_transferred": true})"; }
  void write(const std::string&) override {}
};

// The channel's files, the server and what the reference needs; made once, removed at exit.
class bench_channel {
 public:
  static bench_channel& get() {
    static bench_channel* const made = new bench_channel();
    return *made;
  }

  std::string folder;
  std::string files;
  std::string requests;  // the paths the server was asked for, a line each
  std::string url;
  std::string public_key;
  std::string mac_100;
  std::string delta_template;  // a machine root with build 100 installed and cached

 private:
  bench_channel() {
    const char* dir = std::getenv("TMPDIR");
    folder = std::string(dir != nullptr && dir[0] == '/' ? dir : "/tmp") + "/bench_pipeline_road.XXXXXX";
    if (mkdtemp(&folder[0]) == nullptr) std::abort();
    files = folder + "/files";
    requests = folder + "/requests.log";
    std::atexit([] { shell("rm -rf '" + get().folder + "'"); });
    start_server();
    generate();
  }

  void start_server() {
    FILE* pipe = popen(("exec python3 -u -c 'import http.server, functools, os, sys\n"
                        "os.makedirs(sys.argv[1], exist_ok=True)\n"
                        "log = open(sys.argv[2], \"a\", buffering=1)\n"
                        "class Quiet(http.server.SimpleHTTPRequestHandler):\n"
                        "    def log_message(self, *args): pass\n"
                        "    def log_request(self, *args): log.write(self.path + \"\\n\")\n"
                        "h = functools.partial(Quiet, directory=sys.argv[1])\n"
                        "s = http.server.ThreadingHTTPServer((\"127.0.0.1\", 0), h)\n"
                        "print(s.server_address[1], os.getpid(), flush=True)\n"
                        "s.serve_forever()' '" +
                        files + "' '" + requests + "'")
                           .c_str(),
                       "r");
    int port = 0;
    int pid = 0;
    if (pipe == nullptr || std::fscanf(pipe, "%d %d", &port, &pid) != 2) std::abort();
    server_pid = pid;
    std::atexit([] { ::kill(get().server_pid, SIGTERM); });
    url = "http://127.0.0.1:" + std::to_string(port);
  }

  void generate() {
    const char* mib_text = std::getenv("NIMBRA_BENCH_DEPOT_MIB");
    const long mib = mib_text != nullptr ? std::atol(mib_text) : 256;
    const nlohmann::json older = {{"size", mib << 20}, {"seed", 5}, {"compressible", true}};
    nlohmann::json newer = older;
    newer["edits"] = {{4096, "2.0.0"}, {(mib << 19) + 7, "new bytes in the middle"}};
    const nlohmann::json plan = {
        {"channel", "public"},
        {"offer", 200},
        {"builds",
         {{{"build_id", 100}, {"version", "1.0.0"}, {"depots", {{{"name", "app"}, {"required", true},
                                                                  {"files", {{"data.bin", older}, {"a.txt", "1"}}}}}}},
          {{"build_id", 200}, {"version", "2.0.0"}, {"depots", {{{"name", "app"}, {"required", true},
                                                                  {"files", {{"data.bin", newer}, {"a.txt", "2"}}}}}}}}}};
    std::ofstream(folder + "/plan.json") << plan.dump();
    const char* source = std::getenv("NIMBRA_SOURCE_DIR");
    must("/usr/bin/python3 '" + std::string(source != nullptr ? source : ".") + "/scripts/make_update_channel.py' '" +
         files + "' --plan '" + folder + "/plan.json' --base-url '" + url + "'");
    const nlohmann::json summary = nlohmann::json::parse(read_text(files + "/channel.json"));
    public_key = summary.at("public_key").get<std::string>();
    mac_100 = summary.at("builds").at("100").at("app").at("mac").get<std::string>();
    // The tools' side unpacks the same files from a tar.
    vexo::pipeline::unpack_capsule(files + "/capsules/200/app", folder + "/unpacked");
    must("tar -cf '" + folder + "/app.tar' -C '" + folder + "/unpacked' . && rm -rf '" + folder + "/unpacked'");
    must("python3 -c 'import json,sys; sys.stdout.buffer.write(bytes.fromhex(json.load(open(sys.argv[1]))"
         "[\"signatures\"][0][\"signature\"]))' '" +
         files + "/depots/200/app.sig' > '" + folder + "/app.sig.bin'");
  }

 public:
  int server_pid = 0;
};

// A fresh machine root with the settings store and a pipeline on the bench channel.
class road_run {
 public:
  explicit road_run(const std::string& root, bool delta) : root_(root) {
    ::setenv("NIMBRA_MACHINE_ROOT", root.c_str(), 1);
    vexo::settings::create(&backend_);
    vexo::settings::current()->set_string("depotPublicKey1", bench_channel::get().public_key);
    vexo::settings::current()->set_string("depotPublicKey2", bench_channel::get().public_key);
    vexo::util::feature_flags::features::create()->set(vexo::util::feature_flags::xdelta_enabled, delta);
    vexo::pipeline::pipeline_options options;
    options.transfer.temp_folder = root + "/tmp";
    fs::create_directories(options.transfer.temp_folder);
    facade_ = std::make_unique<vexo::pipeline::pipeline>(options);
    vexo::pipeline::channel configured;
    configured.set_pipeline_host(bench_channel::get().url);
    configured.set_name("public");
    facade_->set_channel(configured);
    facade_->start();
  }
  ~road_run() {
    facade_.reset();
    vexo::util::feature_flags::features::destroy();
    vexo::settings::destroy();
  }

  // Checks and waits until the update is ready; false on an error.
  bool fetch() {
    if (!facade_->check_now()) return false;
    for (;;) {
      const Status::State state = facade_->get_status().state();
      if (state == Status::UPDATE_READY) return true;
      if (state == Status::UPDATER_ERROR) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  vexo::pipeline::pipeline& facade() { return *facade_; }

 private:
  std::string root_;
  memory_settings backend_;
  std::unique_ptr<vexo::pipeline::pipeline> facade_;
};

// Set when a road ended in an error: its figures mean nothing, and the run fails.
bool road_failed = false;

// Whether the pipeline fetched the new depot in the form given (a path under /depots/200/) and in
// no other, so that a road which fell back to another form counts as failed; forgets the paths.
bool took_only(const std::string& form) {
  bench_channel& channel = bench_channel::get();
  std::istringstream paths(read_text(channel.requests));
  bool taken = false;
  for (std::string path; std::getline(paths, path);) {
    if (path.rfind("/depots/200/", 0) != 0 || path == "/depots/200/app.sig") continue;
    if (path != form) {
      std::fprintf(stderr, "the pipeline fetched %s instead of %s\n", path.c_str(), form.c_str());
      return false;
    }
    taken = true;
  }
  std::ofstream(channel.requests, std::ios::trunc);
  if (!taken) std::fprintf(stderr, "the pipeline never fetched %s\n", form.c_str());
  return taken;
}

std::string fresh_root(const char* name) {
  const std::string root = bench_channel::get().folder + "/" + name;
  must("rm -rf '" + root + "'");
  fs::create_directories(root);
  return root;
}

const std::string& delta_template() {
  static const std::string root = [] {
    bench_channel& channel = bench_channel::get();
    const std::string made = fresh_root("delta_template");
    const std::string offered = channel.files + "/pipeline/v1/update/kelda7/win/public";
    must("cp '" + channel.files + "/builds/100/'*.json '" + offered + "/'");
    {
      road_run run(made, false);
      if (!run.fetch()) {
        std::fprintf(stderr, "build 100 was not installed\n");
        std::exit(1);
      }
      run.facade().promote_build();
    }
    must("cp '" + channel.files + "/builds/200/'*.json '" + offered + "/'");
    return made;
  }();
  return root;
}

std::int64_t depot_bytes() { return static_cast<std::int64_t>(fs::file_size(bench_channel::get().files + "/capsules/200/app")); }

// One road a timed iteration, each on a fresh machine root (a copy of the template, when given),
// the new depot fetched in the form given.
void pipeline_road(benchmark::State& state, const std::string& template_root, bool delta, const std::string& form) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = fresh_root("road");
    if (!template_root.empty()) must("cp -a '" + template_root + "/.' '" + root + "/'");
    std::ofstream(bench_channel::get().requests, std::ios::trunc);
    {
      road_run run(root, delta);
      state.ResumeTiming();
      const bool ready = run.fetch();
      state.PauseTiming();
      if (!ready || !took_only(form)) {
        road_failed = true;
        state.SkipWithError("the road ended in an error");
        break;
      }
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * depot_bytes());
}

void PipelineRoadXz(benchmark::State& state) {
  bench_channel::get();
  pipeline_road(state, std::string(), false, "/depots/200/app.xz");
}

// The tools' road: `fetch` writes the new depot to stdout; it is kept as "app" and digested, its
// signature checked, copied to a synced cache entry and its files unpacked.
void tools_road(benchmark::State& state, const std::string& fetch) {
  bench_channel& channel = bench_channel::get();
  const std::string work = channel.folder + "/tools";
  const std::string command = "cd '" + work + "' && " + fetch + " | tee app | sha256sum > /dev/null && "
                              "openssl dgst -sha256 -binary app > digest && "
                              "openssl dgst -sha256 -verify '" + channel.files + "/keys/depot_public.pem' -signature '" +
                              channel.folder + "/app.sig.bin' digest | grep -qx 'Verified OK' && "
                              "cp app cached && sync cached && mkdir out && tar -xf '" + channel.folder + "/app.tar' -C out";
  for (auto _ : state) {
    state.PauseTiming();
    must("rm -rf '" + work + "' && mkdir -p '" + work + "'");
    state.ResumeTiming();
    if (!shell(command)) {
      road_failed = true;
      state.SkipWithError("the tools' road failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * depot_bytes());
}

void ToolsRoadXz(benchmark::State& state) {
  bench_channel& channel = bench_channel::get();
  tools_road(state, "curl -sf --noproxy '*' '" + channel.url + "/depots/200/app.xz' | xz -d -T1");
}

void PipelineRoadDelta(benchmark::State& state) {
  pipeline_road(state, delta_template(), true, "/depots/200/app.delta-" + bench_channel::get().mac_100);
}

void ToolsRoadDelta(benchmark::State& state) {
  bench_channel& channel = bench_channel::get();
  tools_road(state, "curl -sf --noproxy '*' '" + channel.url + "/depots/200/app.delta-" + channel.mac_100 +
                        "' | xdelta3 -d -c -s '" + channel.files + "/capsules/100/app'");
}

BENCHMARK(PipelineRoadXz)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(ToolsRoadXz)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(PipelineRoadDelta)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(ToolsRoadDelta)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

long peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  ostrel::util::GlobalLoggerMgr::Instance().Reset(ostrel::util::LoggerMgr::Error, ostrel::util::LoggerMgr::All, 0,
                                                  false, "GlobalLoggerMgr", -1, 0xFFFFFFFFu);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("depot road, xz form", "PipelineRoadXz/iterations:3/real_time",
                      "ToolsRoadXz/iterations:3/real_time", "pipeline / tools");
  reporter.PrintRatio("depot road, delta form", "PipelineRoadDelta/iterations:3/real_time",
                      "ToolsRoadDelta/iterations:3/real_time", "pipeline / tools");
  std::printf("peak resident memory of the pipeline's process: %ld MiB\n", peak_mib());
  benchmark::Shutdown();
  if (road_failed) std::fprintf(stderr, "a road ended in an error: no ratio stands\n");
  return road_failed ? 1 : 0;
}
