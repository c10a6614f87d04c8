#pragma once
// The other process of the remote router's and the proxy's tests: api_test_server (a real API
// server with a router and a few routes) or the Python fake peer. Its standard output is read line
// by line; the destructor ends it. One test thread uses it. Its temporary files go into a folder of
// this object's, so they go too when a test kills it.

#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FileTestUtil.h"
#include "free_port.h"

namespace vexo::router::test {

class peer_process {
 public:
  explicit peer_process(const std::vector<std::string>& arguments) {
    // Made before the fork, so the child allocates nothing before exec.
    std::vector<char*> argv;
    for (const std::string& each : arguments) argv.push_back(const_cast<char*>(each.c_str()));
    argv.push_back(nullptr);
    const std::string tmpdir = "TMPDIR=" + scratch_.Path();
    std::vector<char*> envp;
    for (char** each = environ; *each != nullptr; ++each) {
      if (std::strncmp(*each, "TMPDIR=", 7) != 0) envp.push_back(*each);
    }
    envp.push_back(const_cast<char*>(tmpdir.c_str()));
    envp.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~peer_process() {
    if (pid_ > 0) {
      kill(pid_, SIGCONT);
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  peer_process(const peer_process&) = delete;
  peer_process& operator=(const peer_process&) = delete;

  // api_test_server on a free port, without HTTP, next to this test program in the build tree.
  static std::vector<std::string> api_server() {
    const std::string port = std::to_string(api::test::free_port());
    return {build_dir() + "/vexo/api/api_test_server", port, port, "0", "0"};
  }
  // The fake peer in the mode, working in folder.
  static std::vector<std::string> fake_peer(const std::string& folder, const std::string& mode,
                                            const std::string& name = "") {
    const char* source = std::getenv("NIMBRA_SOURCE_DIR");
    const std::string root = source != nullptr ? source : ".";
    return {"/usr/bin/python3", root + "/vexo/router/test/data/fake_peer.py", root, folder, mode, name};
  }

  // The next line of its output (without the line end); empty once it ended or after the limit.
  std::string next_line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::string();
      pollfd ready{out_, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t got = read(out_, chunk, sizeof chunk);
      if (got <= 0) return std::string();
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  // Reads lines until one starts with prefix; that line, or empty.
  std::string wait_for(const std::string& prefix) {
    for (std::string line = next_line(); !line.empty(); line = next_line()) {
      seen_.push_back(line);
      if (line.compare(0, prefix.size(), prefix) == 0) return line;
    }
    return std::string();
  }
  // Every line read so far by wait_for.
  const std::vector<std::string>& seen() const { return seen_; }

  // The WebSocket port it printed first ("<port> ..." or "port <port>").
  std::uint16_t port() {
    if (port_ == 0) {
      std::string line = next_line();
      if (line.compare(0, 5, "port ") == 0) line.erase(0, 5);
      port_ = static_cast<std::uint16_t>(std::strtoul(line.c_str(), nullptr, 10));
    }
    return port_;
  }

  // Stops it and returns once every thread of it has stopped (false when it ended instead): the
  // signal only starts the stop, and until the kernel gets to its threads on a busy machine, they
  // go on reading and answering.
  bool pause() {
    if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return false;
    int status = 0;
    pid_t got;
    while ((got = waitpid(pid_, &status, WUNTRACED)) < 0 && errno == EINTR) {
    }
    if (got == pid_ && WIFSTOPPED(status)) return true;
    if (got == pid_) pid_ = -1;
    return false;
  }
  // Ends it at once, as a crash would.
  void kill_now() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static std::string build_dir() {
    char self[PATH_MAX] = {};
    const ssize_t size = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, size > 0 ? static_cast<std::size_t>(size) : 0);
    // <build>/vexo/router/<this program>
    for (int up = 0; up < 3; ++up) path.erase(path.rfind('/'));
    return path;
  }

  ostrel::util::test::TempDir scratch_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  int out_ = -1;
  std::string buffer_;
  std::vector<std::string> seen_;
};

}  // namespace vexo::router::test
