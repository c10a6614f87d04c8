// Requests through the in-process router with no-op handlers, 1 and 8 endpoints, 1 and 8 sending
// threads, beside a baseline of the same two thread hops over plain queues (a mutex, a condition
// variable and a deque each): the sender hands the request to its endpoint's one worker, which
// hands the answer to a pool of 8 callback workers. Each sender keeps up to WINDOW requests in
// flight. Prints requests per second with the median and 99th-percentile latency, then the rate
// ratios router / baseline, with router logging as the service sets it (the "router" sink into
// the process logger at level Error) and with it off (no sink).
// The endpoints' queues run without flow control here: flow control deliberately sleeps
// milliseconds on busy queues, which would measure the sleep, not the router.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/util/LoggerMgr.h"
#include "plain_queue.h"
#include "ratio_reporter.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/router/endpoint_base.h"
#include "vexo/router/message_queue.h"
#include "vexo/router/router.h"
#include "vexo/util/logging/klog_sink.h"

namespace {

using Clock = std::chrono::steady_clock;
using vexo::protocol::Message;
using vexo::router::request;

constexpr int REQUESTS = 16000;  // per iteration, over all senders
constexpr int WINDOW = 16;       // in flight per sender
constexpr int WORKERS = 8;

// One sender's window and the latencies of its requests (each slot written once).
class Sender {
 public:
  explicit Sender(int count) : latencies(static_cast<std::size_t>(count)) {}

  void Acquire() {
    std::unique_lock<std::mutex> lock(mutex);
    room.wait(lock, [this] { return inFlight < WINDOW; });
    ++inFlight;
  }
  void Release(int index, Clock::time_point sent) {
    latencies[static_cast<std::size_t>(index)] = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
    bool last;
    {
      std::lock_guard<std::mutex> guard(mutex);
      --inFlight;
      last = ++answered == static_cast<int>(latencies.size());
    }
    room.notify_one();
    if (last) done.notify_one();
  }
  void WaitForAll() {
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [this] { return answered == static_cast<int>(latencies.size()); });
  }

  std::vector<double> latencies;

 private:
  std::mutex mutex;
  std::condition_variable room;
  std::condition_variable done;
  int inFlight = 0;
  int answered = 0;
};

class NoOpEndpoint : public vexo::router::endpoint_base {
 public:
  explicit NoOpEndpoint(const std::string& name) : endpoint_base(name, nullptr) {}
  void register_routes() override {
    register_set("/" + name(), [](const std::shared_ptr<request>& r) { return r->complete_success(); }, nullptr);
  }
};

// The senders of one iteration: each sends its share, round robin over the targets.
template <typename Send>
std::vector<double> RunSenders(int senderCount, int targetCount, Send send) {
  const int share = REQUESTS / senderCount;
  std::vector<std::unique_ptr<Sender>> senders;
  for (int s = 0; s < senderCount; ++s) senders.push_back(std::make_unique<Sender>(share));
  std::vector<std::thread> threads;
  for (int s = 0; s < senderCount; ++s) {
    threads.emplace_back([&, s] {
      Sender& sender = *senders[static_cast<std::size_t>(s)];
      for (int i = 0; i < share; ++i) {
        sender.Acquire();
        send((s + i) % targetCount, sender, i);
      }
      sender.WaitForAll();
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<double> all;
  for (const auto& sender : senders) all.insert(all.end(), sender->latencies.begin(), sender->latencies.end());
  return all;
}

void Report(benchmark::State& state, std::vector<double>& latencies) {
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  state.SetItemsProcessed(state.iterations() * REQUESTS);
}

void Baseline(benchmark::State& state) {
  const int endpoints = static_cast<int>(state.range(0));
  const int senders = static_cast<int>(state.range(1));
  std::vector<std::unique_ptr<PlainQueue>> queues;
  for (int e = 0; e < endpoints; ++e) queues.push_back(std::make_unique<PlainQueue>(1));
  PlainQueue callbacks(WORKERS);
  std::vector<double> latencies;
  for (auto _ : state) {
    latencies = RunSenders(senders, endpoints, [&](int target, Sender& sender, int index) {
      const Clock::time_point sent = Clock::now();
      queues[static_cast<std::size_t>(target)]->Push([&callbacks, &sender, index, sent] {
        callbacks.Push([&sender, index, sent] { sender.Release(index, sent); });
      });
    });
  }
  Report(state, latencies);
}

void ThroughRouter(benchmark::State& state, bool logged) {
  const int endpoints = static_cast<int>(state.range(0));
  const int senders = static_cast<int>(state.range(1));
  const auto sink = std::make_shared<vexo::util::logging::klog_sink>("router");
  vexo::router::router::options options;
  options.worker_threads = WORKERS;
  if (logged) options.sink = sink;
  vexo::router::router::create("updater", options);
  std::vector<std::shared_ptr<NoOpEndpoint>> registered;
  std::vector<Message> messages;
  for (int e = 0; e < endpoints; ++e) {
    registered.push_back(std::make_shared<NoOpEndpoint>("e" + std::to_string(e)));
    vexo::router::router::register_endpoint(registered.back());
    Message message;
    message.set_verb(Message::SET);
    message.set_path("/e" + std::to_string(e));
    messages.push_back(message);
  }
  vexo::router::router& router = *vexo::router::router::current();
  router.start();
  for (const auto& endpoint : registered) {
    endpoint->queue()->stop();
    endpoint->queue()->start(false);
  }
  std::vector<double> latencies;
  for (auto _ : state) {
    latencies = RunSenders(senders, endpoints, [&](int target, Sender& sender, int index) {
      const Clock::time_point sent = Clock::now();
      router.send(messages[static_cast<std::size_t>(target)],
                  [&sender, index, sent](const std::shared_ptr<request>&) { sender.Release(index, sent); });
    });
  }
  router.stop();
  registered.clear();
  vexo::router::router::destroy();
  Report(state, latencies);
}

void RouterLogged(benchmark::State& state) { ThroughRouter(state, true); }
void RouterQuiet(benchmark::State& state) { ThroughRouter(state, false); }

void Shapes(benchmark::internal::Benchmark* b) {
  for (int endpoints : {1, 8}) {
    for (int senders : {1, 8}) b->Args({endpoints, senders});
  }
  b->ArgNames({"endpoints", "senders"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(Baseline)->Apply(Shapes);
BENCHMARK(RouterLogged)->Apply(Shapes);
BENCHMARK(RouterQuiet)->Apply(Shapes);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // As the service runs without its logging feature: the process logger at Error.
  ostrel::util::GlobalLoggerMgr::Instance().Reset(ostrel::util::LoggerMgr::Error, ostrel::util::LoggerMgr::All, 0, true,
                                                  "GlobalLoggerMgr", 0, 0xFFFFFFFFu);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRequests per second, router / baseline (higher is better; goal with logging off: 0.5):\n");
  for (const char* shape : {"endpoints:1/senders:1", "endpoints:1/senders:8", "endpoints:8/senders:1", "endpoints:8/senders:8"}) {
    const std::string baseline = std::string("Baseline/") + shape + "/real_time";
    for (const char* mode : {"RouterLogged", "RouterQuiet"}) {
      const std::string ours = std::string(mode) + "/" + shape + "/real_time";
      const std::string what = std::string(shape) + (mode == std::string("RouterLogged") ? ", logging as set" : ", logging off");
      // Times per iteration: the baseline's over ours is our rate over the baseline's.
      reporter.PrintRatio(what.c_str(), baseline, ours, "rate router / baseline");
    }
  }
  benchmark::Shutdown();
  return 0;
}
