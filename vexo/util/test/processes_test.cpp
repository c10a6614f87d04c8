// Processes found and ended by name, path and id; the single-instance mutex; the stop request.

#include "vexo/util/platform/processes.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "FileTestUtil.h"
#include "RunCommand.h"

namespace vexo::util::platform {
namespace {

using ostrel::util::test::TempDir;
using namespace std::chrono_literals;

// Copies of /bin/sleep under a chosen file name, started by the test and reaped when it ends.
class sleepers {
 public:
  sleepers(const TempDir& folder, const std::string& name, int count) : path_(folder / name) {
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
      std::this_thread::sleep_for(2ms);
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
      std::this_thread::sleep_for(2ms);
    }
    return 0;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<pid_t> pids_;
};

// pgrep's answer (by the kernel's short name, which whole short names match).
std::vector<std::uint32_t> pgrep(const std::string& name) {
  std::vector<std::uint32_t> ids;
  std::istringstream out(ostrel::util::test::RunCommand("pgrep -x '" + name + "'").out);
  for (std::uint32_t pid = 0; out >> pid;) ids.push_back(pid);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(Processes, AreFoundByTheirWholeExecutableNameExactly) {
  TempDir folder;
  sleepers nimbra(folder, "nimbra.exe", 3);
  sleepers long_name(folder, "nimbra_updater_service.exe", 2);
  EXPECT_EQ(find_processes_by_name("nimbra.exe"), nimbra.ids());
  EXPECT_EQ(pgrep("nimbra.exe"), nimbra.ids());
  // Past the kernel's 15-character short name.
  EXPECT_EQ(find_processes_by_name("nimbra_updater_service.exe"), long_name.ids());
  EXPECT_TRUE(find_processes_by_name("nimbra_updater_").empty());
  for (const char* name : {"NIMBRA.EXE", "Nimbra.exe", "nimbra", "nimbra.ex", "", "\xff"}) {
    EXPECT_TRUE(find_processes_by_name(name).empty()) << name;
    EXPECT_FALSE(is_process_running_by_name(name)) << name;
  }
  EXPECT_TRUE(is_process_running_by_name("nimbra.exe"));
  EXPECT_EQ(find_processes_by_path(nimbra.path()), nimbra.ids());
  EXPECT_TRUE(is_process_running(boost::filesystem::path(long_name.path())));
  EXPECT_FALSE(is_process_running(folder / "other.exe"));
  // The running process itself is found under its own name.
  const std::string own = get_process_image_path(get_current_process_id()).filename().string();
  const auto self = find_processes_by_name(own);
  EXPECT_NE(std::find(self.begin(), self.end(), get_current_process_id()), self.end());
}

TEST(Processes, AreEndedByNameOrIdWithExitCodeFifteen) {
  TempDir folder;
  sleepers nimbra(folder, "nimbra.exe", 3);
  const auto ids = nimbra.ids();
  ASSERT_TRUE(kill_process(ids[0]));
  EXPECT_EQ(nimbra.ended_by(static_cast<pid_t>(ids[0])), 15);
  EXPECT_FALSE(kill_process(ids[0]));  // gone: not in the snapshot any more
  EXPECT_EQ(kill_processes_by_name("nimbra.exe"), std::vector<std::uint32_t>(ids.begin() + 1, ids.end()));
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(nimbra.ended_by(static_cast<pid_t>(ids[i])), 15);
  EXPECT_TRUE(kill_processes_by_name("nimbra.exe").empty());
}

TEST(Processes, ThoseTheCallerMayNotEndAreLeftRunningAndNotReported) {
  TempDir folder;
  ASSERT_EQ(::chmod(folder.Path().c_str(), 0755), 0);
  sleepers nimbra(folder, "nimbra.exe", 2);
  const int result = ostrel::util::test::RunInChild([&] {
    constexpr uid_t nobody = 65534;
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) return 10;
    // The root-owned processes are found (by their command line) but cannot be ended.
    if (find_processes_by_name("nimbra.exe").size() != 2) return 11;
    if (!get_process_image_path(nimbra.ids()[0]).empty()) return 12;
    return kill_processes_by_name("nimbra.exe").empty() && !kill_process(nimbra.ids()[0]) ? 0 : 13;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(find_processes_by_name("nimbra.exe"), nimbra.ids());
}

TEST(Processes, ParentIdsAndOtherInstances) {
  TempDir folder;
  sleepers nimbra(folder, "nimbra.exe", 1);
  const std::uint32_t self = get_current_process_id();
  EXPECT_EQ(self, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(get_parent_process_id(nimbra.ids()[0]), self);
  EXPECT_EQ(get_parent_process_id(self), static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(get_parent_process_id(0x7FFFFFF0u), 0u);
  EXPECT_TRUE(get_process_image_path(0x7FFFFFF0u).empty());

  // A program started under the test's own executable name is another instance; the running
  // process survives kill_other_instances.
  TempDir other_folder;
  sleepers twin(other_folder, get_process_image_path(self).filename().string(), 1);
  kill_other_instances();
  EXPECT_EQ(twin.ended_by(static_cast<pid_t>(twin.ids()[0])), 15);
}

TEST(SingleInstance, TheMutexNameIsHeldOncePerMachine) {
  ostrel::util::test::TempFolder root;
  const std::array<std::uint8_t, 16> id = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x49, 0x78,
                                           0x86, 0x95, 0xa4, 0xb3, 0xc2, 0xd1, 0xe0, 0xf9};
  EXPECT_TRUE(create_single_instance_mutex(id));
  EXPECT_TRUE(ostrel::util::test::Exists(root / "named_mutexes/0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"));
  EXPECT_FALSE(create_single_instance_mutex(id));
  EXPECT_EQ(ostrel::util::test::RunInChild([&] { return create_single_instance_mutex(id) ? 1 : 0; }), 0);
  std::array<std::uint8_t, 16> other = id;
  other[15] = 0;
  EXPECT_TRUE(create_single_instance_mutex(other));
}

TEST(StopRequest, CallsTheLatestHandlerAndNothingBeforeOne) {
  request_stop();
  int first = 0;
  int second = 0;
  set_stop_request_handler([&] { ++first; });
  request_stop();
  set_stop_request_handler([&] { ++second; });
  request_stop();
  request_stop();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  set_stop_request_handler({});
  request_stop();
}

}  // namespace
}  // namespace vexo::util::platform
