#pragma once
// The update host stand-in of the downloader's tests (test/data/update_host.py, Debian's
// python3 http.server) on a free loopback port, serving files written into its folder; stopped
// by the destructor. One test thread uses it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FileTestUtil.h"

namespace vexo::downloader::test {

class update_host {
 public:
  explicit update_host(const std::string& folder) : folder_(folder) {
    ::mkdir(folder.c_str(), 0700);
    ::mkdir((folder + "/files").c_str(), 0700);
    // Loopback requests never go through a proxy the environment may name.
    setenv("no_proxy", "127.0.0.1", 1);
    setenv("NO_PROXY", "127.0.0.1", 1);
    const char* source = std::getenv("NIMBRA_SOURCE_DIR");
    const std::string script =
        std::string(source != nullptr ? source : ".") + "/vexo/downloader/test/data/update_host.py";
    pipe_ = popen(("exec python3 '" + script + "' '" + folder + "'").c_str(), "r");
    if (pipe_ == nullptr || std::fscanf(pipe_, "%d %d", &port_, &pid_) != 2) {
      ADD_FAILURE() << "the update host did not start";
    }
  }
  ~update_host() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pipe_ != nullptr) pclose(pipe_);
  }
  update_host(const update_host&) = delete;
  update_host& operator=(const update_host&) = delete;

  void add_file(const std::string& name, const std::string& bytes) {
    ostrel::util::test::WriteBytes(folder_ + "/files/" + name, bytes);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Every request so far: {"path", "range", "user_agent"}.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> found;
    std::istringstream lines(ostrel::util::test::ReadBytes(folder_ + "/requests.log"));
    for (std::string line; std::getline(lines, line);) found.push_back(nlohmann::json::parse(line));
    return found;
  }

 private:
  std::string folder_;
  FILE* pipe_ = nullptr;
  int port_ = 0;
  int pid_ = 0;
};

}  // namespace vexo::downloader::test
