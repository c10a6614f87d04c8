#pragma once
// Fixtures of the kit's tests: a temporary folder that is also the machine root, the report
// service stand-in (test/data/report_server.py, Debian's python3) on a free loopback port, the
// programs built beside the test, and waiting with a deadline. One test thread uses a fixture.

#include <dirent.h>
#include <ftw.h>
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
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "crashkit/value.h"

namespace crashkit {
namespace test {

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline mode_t mode_of(const std::string& path) {
  struct stat info = {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The names in a folder, sorted, without "." and "..".
inline std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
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

// A fresh folder below $TMPDIR (or /tmp) that is the machine root while it lives; removed with
// everything in it (links not followed).
class temp_root {
 public:
  temp_root() {
    const char* base = std::getenv("TMPDIR");
    path_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/crashkit_test.XXXXXX";
    if (mkdtemp(&path_[0]) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    const char* old = std::getenv("NIMBRA_MACHINE_ROOT");
    had_root_ = old != nullptr;
    if (had_root_) old_root_ = old;
    setenv("NIMBRA_MACHINE_ROOT", path_.c_str(), 1);
  }
  ~temp_root() {
    if (had_root_) {
      setenv("NIMBRA_MACHINE_ROOT", old_root_.c_str(), 1);
    } else {
      unsetenv("NIMBRA_MACHINE_ROOT");
    }
    nftw(
        path_.c_str(),
        [](const char* name, const struct stat*, int type, struct FTW*) {
          if (type != FTW_SL && type != FTW_SLN) chmod(name, 0700);
          remove(name);
          return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
  }
  temp_root(const temp_root&) = delete;
  temp_root& operator=(const temp_root&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  bool had_root_ = false;
  std::string old_root_;
};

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
    write_bytes(file + ".tmp", value{{"status", status}, {"delay", delay_seconds}}.dump());
    std::rename((file + ".tmp").c_str(), file.c_str());
  }
  // Every request so far, in arrival order.
  std::vector<value> requests() const {
    std::vector<value> found;
    for (const std::string& name : names_in(folder_)) {
      if (name.size() == 11 && name.compare(6, 5, ".json") == 0) {
        found.push_back(value::parse(read_bytes(folder_ + "/" + name)));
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

// The event of a delivered request.
inline value event_of(const value& request) {
  for (const value& item : request["envelope"]["items"]) {
    if (item["header"]["type"] == "event") return item["json"];
  }
  return value();
}

}  // namespace test
}  // namespace crashkit
