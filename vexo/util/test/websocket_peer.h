#pragma once
// Fixtures of the WebSocket client's tests: a server that nobody here wrote (Debian's
// python3-websockets through test/data/websocket_server.py) on consecutive free loopback ports,
// and a client whose callbacks are recorded. A fixture belongs to one test thread; the recorded
// callbacks may run on any thread.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FileTestUtil.h"
#include "ostrel/util/Base64.h"
#include "vexo/util/websocket_client.h"

namespace vexo::util::test {

// The server, one port per mode ("refuse", "reject" or "accept"; the script says what each does),
// stopped by the destructor. Its events carry "event", "port" and per kind "subprotocol" or
// "binary" and "data".
class websocket_server {
 public:
  explicit websocket_server(const std::vector<std::string>& modes) {
    const char* source = std::getenv("NIMBRA_SOURCE_DIR");
    std::string command = "exec /usr/bin/python3 '" + std::string(source != nullptr ? source : ".") +
                          "/vexo/util/test/data/websocket_server.py' '" + folder_.Path() + "'";
    for (const std::string& mode : modes) command += " " + mode;
    pipe_ = popen(command.c_str(), "r");
    if (pipe_ == nullptr || std::fscanf(pipe_, "%d %d", &first_port_, &pid_) != 2) {
      ADD_FAILURE() << "the WebSocket server did not start";
    }
  }
  ~websocket_server() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    if (pipe_ != nullptr) pclose(pipe_);
  }
  websocket_server(const websocket_server&) = delete;
  websocket_server& operator=(const websocket_server&) = delete;

  std::uint16_t port(int index = 0) const { return static_cast<std::uint16_t>(first_port_ + index); }

  // The events so far, in order; with a kind, only those.
  std::vector<nlohmann::json> events(const std::string& kind = "") const {
    std::vector<nlohmann::json> found;
    std::istringstream lines(ostrel::util::test::ReadBytes(folder_ / "events.jsonl"));
    std::string line;
    // A last line without its end is still being written.
    while (std::getline(lines, line) && !lines.eof()) {
      nlohmann::json event = nlohmann::json::parse(line);
      if (kind.empty() || event["event"] == kind) found.push_back(std::move(event));
    }
    return found;
  }
  // True once count events of the kind came; false when a safety limit (never a pace) passed.
  bool wait_for(const std::string& kind, std::size_t count) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (events(kind).size() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The bytes of a "message" event.
  static std::string data(const nlohmann::json& event) {
    const std::string text = event["data"];
    if (text.empty()) return "";
    const ostrel::util::Buffer bytes = ostrel::util::Base64::Decode(text.data(), text.size());
    return std::string(reinterpret_cast<const char*>(bytes.data), bytes.writeOffset);
  }

 private:
  ostrel::util::test::TempDir folder_;
  FILE* pipe_ = nullptr;
  int first_port_ = 0;
  int pid_ = 0;
};

// What the client's callbacks were called with, in order: kind "open", "message" (with its
// payload), "close" or "fail", with the time of the call.
class callback_recorder {
 public:
  struct call {
    std::string kind;
    std::string payload;
    std::chrono::steady_clock::time_point time;
  };

  websocket_client::event_callback on(const std::string& kind) {
    return [this, kind] { add({kind, "", std::chrono::steady_clock::now()}); };
  }
  websocket_client::message_callback on_message() {
    return [this](const std::string& payload) { add({"message", payload, std::chrono::steady_clock::now()}); };
  }

  std::vector<call> calls(const std::string& kind = "") const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<call> found;
    std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(found),
                 [&](const call& c) { return kind.empty() || c.kind == kind; });
    return found;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> found;
    for (const call& c : calls()) found.push_back(c.kind);
    return found;
  }
  // True once count calls of the kind came, false when the safety limit passed first.
  bool wait_for(const std::string& kind, std::size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(),
                                                    [&](const call& c) { return c.kind == kind; })) >= count;
    });
  }

 private:
  void add(call c) {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.push_back(std::move(c));
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<call> calls_;
};

// A client whose callbacks go to its recorder (which outlives it: the destructor may call).
struct recorded_client {
  callback_recorder recorder;
  websocket_client client{recorder.on("open"), recorder.on_message(), recorder.on("close"), recorder.on("fail")};
};

}  // namespace vexo::util::test
