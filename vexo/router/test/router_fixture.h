#pragma once
// What the router's tests share: a sink that records the router log, the process-wide router
// made and destroyed around a test, an endpoint whose routes and hooks a test chooses, and a
// collector of completed requests that tests wait on. One test thread builds them; the
// recorders may be fed from any thread.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vexo/protocol/message.pb.h"
#include "vexo/router/endpoint_base.h"
#include "vexo/router/log.h"
#include "vexo/router/message_queue.h"
#include "vexo/router/request.h"
#include "vexo/router/router.h"
#include "vexo/util/logging/sink_interface.h"

namespace vexo::router::test {

using namespace std::chrono_literals;
using protocol::Message;
using protocol::Result;

// Waits until done () holds, checking every millisecond, for at most limit.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class recording_sink : public util::logging::sink_interface {
 public:
  struct line {
    std::int32_t type;
    std::string text;
  };

  void log_message(std::int32_t type, const std::string& text) override {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back({type, text});
  }
  bool is_enabled(std::int32_t type) const override { return type >= lowest_type; }

  std::vector<line> lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }
  // The texts of the lines of one type.
  std::vector<std::string> texts(std::int32_t type) const {
    std::vector<std::string> found;
    for (const line& each : lines()) {
      if (each.type == type) found.push_back(each.text);
    }
    return found;
  }
  // How many lines of the type are exactly text.
  std::size_t count(std::int32_t type, const std::string& text) const {
    std::size_t n = 0;
    for (const line& each : lines()) n += each.type == type && each.text == text ? 1 : 0;
    return n;
  }
  bool contains(std::int32_t type, const std::string& text) const { return count(type, text) != 0; }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
  }

  // Lines of lower types are not written (and not formatted).
  std::int32_t lowest_type = util::logging::info;

 private:
  mutable std::mutex mutex_;
  std::vector<line> lines_;
};

// Records the router log for a test's scope.
class log_recorder {
 public:
  log_recorder() { log().set_sink(sink); }
  ~log_recorder() { log().set_sink(std::weak_ptr<util::logging::sink_interface>()); }
  log_recorder(const log_recorder&) = delete;
  log_recorder& operator=(const log_recorder&) = delete;

  recording_sink* operator->() { return sink.get(); }

  const std::shared_ptr<recording_sink> sink = std::make_shared<recording_sink>();
};

// The process-wide router named "updater" for a test's scope, logging to the recorder.
class router_scope {
 public:
  explicit router_scope(std::int32_t workers = 4, std::shared_ptr<reporter> reports = nullptr,
                        const std::string& name = "updater") {
    router::options options;
    options.worker_threads = workers;
    options.reporter = std::move(reports);
    options.sink = recorder.sink;
    router::create(name, options);
  }
  ~router_scope() { router::destroy(); }
  router_scope(const router_scope&) = delete;
  router_scope& operator=(const router_scope&) = delete;

  router& operator*() { return *router::current(); }
  router* operator->() { return router::current(); }

  log_recorder recorder;
};

// Collects completed requests; any thread may add, the test waits.
class collector {
 public:
  completion_callback callback() {
    return [this](const std::shared_ptr<request>& done) { add(done); };
  }
  void add(const std::shared_ptr<request>& done) {
    std::lock_guard<std::mutex> guard(mutex_);
    completed_.push_back(done);
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  // Waits until count requests have arrived; false after the limit.
  bool wait(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return completed_.size() >= count; });
  }
  std::vector<std::shared_ptr<request>> completed() {
    std::lock_guard<std::mutex> guard(mutex_);
    return completed_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> guard(mutex_);
    return threads_;
  }
  std::size_t size() {
    std::lock_guard<std::mutex> guard(mutex_);
    return completed_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<request>> completed_;
  std::vector<std::thread::id> threads_;
};

// An endpoint whose routes the test registers through a function and whose hooks and life-cycle
// handlers it records.
class test_endpoint : public endpoint_base {
 public:
  using routes_function = std::function<void(test_endpoint& endpoint)>;

  explicit test_endpoint(const std::string& name, routes_function routes = nullptr,
                         std::shared_ptr<message_queue> queue = nullptr)
      : endpoint_base(name, std::move(queue)), routes_(std::move(routes)) {}

  void register_routes() override {
    if (routes_) routes_(*this);
  }
  void on_starting() override { note("on_starting"); }
  void on_started() override { note("on_started"); }
  void on_stopping() override { note("on_stopping"); }
  void on_stopped() override { note("on_stopped"); }
  void on_unregistering() override { note("on_unregistering"); }
  request::status start(const std::shared_ptr<request>& life) override {
    note("start " + life->path());
    return start_handler ? start_handler(life) : endpoint_base::start(life);
  }
  request::status stop(const std::shared_ptr<request>& life) override {
    note("stop " + life->path());
    return stop_handler ? stop_handler(life) : endpoint_base::stop(life);
  }

  std::vector<std::string> notes() {
    std::lock_guard<std::mutex> guard(mutex_);
    return notes_;
  }

  // Replace the life-cycle handlers (before the router starts or stops the endpoint).
  request_handler start_handler;
  request_handler stop_handler;

 private:
  void note(const std::string& what) {
    std::lock_guard<std::mutex> guard(mutex_);
    notes_.push_back(what);
  }

  routes_function routes_;
  std::mutex mutex_;
  std::vector<std::string> notes_;
};

inline Message make_message(Message::Verb verb, const std::string& path) {
  Message message;
  message.set_verb(verb);
  message.set_path(path);
  return message;
}

// A handler that completes at once with SUCCESS.
inline request_handler succeed() {
  return [](const std::shared_ptr<request>& r) { return r->complete_success(); };
}

}  // namespace vexo::router::test
