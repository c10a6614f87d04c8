#pragma once
// Test helper: copies of /bin/sleep started under a chosen file name, reaped when it ends.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "FileTestUtil.h"
#include "vexo/util/platform/processes.h"

namespace vexo::util::platform {

// Copies of /bin/sleep under a chosen file name, started by the test and reaped when it ends.
class sleepers {
 public:
  sleepers(const ostrel::util::test::TempDir& folder, const std::string& name, int count) : path_(folder / name) {
    boost::filesystem::copy_file("/bin/sleep", path_);
    for (int i = 0; i < count; ++i) start();
  }
  ~sleepers() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  pid_t start() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(path_.c_str(), path_.c_str(), "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pids_.push_back(pid);
    // Until the exec is done the child still runs this test's executable.
    for (int i = 0; i < 500 && get_process_image_path(static_cast<std::uint32_t>(pid)) != path_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pid;
  }
  std::vector<std::uint32_t> ids() const {
    std::vector<std::uint32_t> ids(pids_.begin(), pids_.end());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // The exit signal of a child that ended, 0 while it runs.
  int ended_by(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pids_.erase(std::find(pids_.begin(), pids_.end(), pid));
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<pid_t> pids_;
};

}  // namespace vexo::util::platform
