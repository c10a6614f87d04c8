#pragma once
// Fixtures of the kit's tests, beside the file fixtures of ostrel's tests: the report service
// stand-in (test/data/report_server.py, Debian's python3) on a free loopback port, the
// programs built beside the test, and waiting with a deadline. One test thread uses a fixture.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FileTestUtil.h"
#include "crashkit/value.h"

namespace crashkit {
namespace test {

using ostrel::util::test::ReadBytes;
using ostrel::util::test::WriteBytes;

inline mode_t mode_of(const std::string& path) { return ostrel::util::test::ModeOf(path) & 07777; }

// The names in a folder, sorted, without "." and "..".
inline std::vector<std::string> names_in(const std::string& folder) {
  const std::set<std::string> names = ostrel::util::test::NamesIn(folder);
  return std::vector<std::string>(names.begin(), names.end());
}

// Polls until done() or the deadline; the result of the last poll.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A fresh folder that is the machine root while it lives, removed with everything in it.
using temp_root = ostrel::util::test::TempFolder;

// A program built beside the test executable.
inline std::string built_program(const std::string& name) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return name;
  std::string path(self, static_cast<std::size_t>(length));
  return path.substr(0, path.rfind('/') + 1) + name;
}

// True while the process exists and has not ended (a zombie counts as ended).
inline bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
         line[close + 2] != 'X';
}

// The report service stand-in, started in folder; stopped by the destructor.
class report_server {
 public:
  explicit report_server(const std::string& folder) : folder_(folder) {
    mkdir(folder.c_str(), 0700);
    // Loopback requests never go through a proxy the environment may name.
    setenv("no_proxy", "127.0.0.1", 1);
    setenv("NO_PROXY", "127.0.0.1", 1);
    const char* source = std::getenv("NIMBRA_SOURCE_DIR");
    const std::string script =
        std::string(source != nullptr ? source : ".") + "/crashkit/test/data/report_server.py";
    pipe_ = popen(("exec python3 '" + script + "' '" + folder + "'").c_str(), "r");
    if (pipe_ == nullptr || std::fscanf(pipe_, "%d %d", &port_, &pid_) != 2) {
      ADD_FAILURE() << "the report server did not start";
    }
  }
  ~report_server() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    if (pipe_ != nullptr) pclose(pipe_);
  }
  report_server(const report_server&) = delete;
  report_server& operator=(const report_server&) = delete;

  int port() const { return port_; }
  std::string dsn() const {
    return "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(port_) + "/42";
  }
  // How later requests are answered.
  void answer(int status, double delay_seconds = 0) {
    const std::string file = folder_ + "/behaviour.json";
    WriteBytes(file + ".tmp", value{{"status", status}, {"delay", delay_seconds}}.dump());
    std::rename((file + ".tmp").c_str(), file.c_str());
  }
  // Every request so far, in arrival order.
  std::vector<value> requests() const {
    std::vector<value> found;
    for (const std::string& name : names_in(folder_)) {
      if (name.size() == 11 && name.compare(6, 5, ".json") == 0) {
        found.push_back(value::parse(ReadBytes(folder_ + "/" + name)));
      }
    }
    return found;
  }
  // The requests answered with success.
  std::vector<value> delivered() const {
    std::vector<value> found;
    for (value& request : requests()) {
      if (request["status"] == 200) found.push_back(std::move(request));
    }
    return found;
  }
  bool wait_for_delivered(std::size_t count) const {
    return wait_until([&] { return delivered().size() >= count; });
  }

 private:
  std::string folder_;
  FILE* pipe_ = nullptr;
  int port_ = 0;
  int pid_ = 0;
};

// A case with its own machine root and report service; the kit's database folder is root/db.
class report_test : public ::testing::Test {
 protected:
  // Reports waiting in the outbox.
  std::size_t stored() const { return names_in(root_ / "db/outbox").size(); }

  temp_root root_;
  report_server server_{root_ / "server"};
};

// The event of a delivered request.
inline value event_of(const value& request) {
  for (const value& item : request["envelope"]["items"]) {
    if (item["header"]["type"] == "event") return item["json"];
  }
  return value();
}

}  // namespace test
}  // namespace crashkit
