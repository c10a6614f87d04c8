// Processes found and ended by name, path and id; other instances' windows brought forward; the
// single-instance mutex; the stop request; the descriptor limit.

#include "vexo/util/platform/processes.h"

#include <signal.h>
#include <sys/resource.h>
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
#include "sleepers.h"
#include "winsys/desktop.h"
#include "winsys/errors.h"

namespace vexo::util::platform {
namespace {

using ostrel::util::test::TempDir;
using namespace std::chrono_literals;

// pgrep's answer (by the kernel's short name, which whole short names match).
std::vector<std::uint32_t> pgrep(const std::string& name) {
  // The ids are sorted so that the result can be compared directly with the list from sleepers.
  // With no match the output is empty and so is the result.
  std::vector<std::uint32_t> ids;
  std::istringstream out(ostrel::util::test::RunCommand("pgrep -x '" + name + "'").out);
  // Extraction fails at the end of the output, which ends the loop.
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
  // These are exactly the first 15 characters of the long name, all that the kernel's short name
  // keeps. A lookup by short name would find both sleepers here.
  EXPECT_TRUE(find_processes_by_name("nimbra_updater_").empty());
  // Other letter case, a missing or cut extension, an empty name and a byte that is not valid
  // UTF-8 must each match nothing.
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
  // Only membership is checked, because other processes of the same test program may be running at
  // the same time.
  EXPECT_NE(std::find(self.begin(), self.end(), get_current_process_id()), self.end());
}

TEST(Processes, AreEndedByNameOrIdWithExitCodeFifteen) {
  TempDir folder;
  sleepers nimbra(folder, "ended.exe", 3);
  const auto ids = nimbra.ids();
  ASSERT_TRUE(kill_process(ids[0]));
  // Waiting for the end comes before the second kill_process() below, which relies on the process
  // having left the snapshot.
  EXPECT_EQ(nimbra.ended_by(static_cast<pid_t>(ids[0])), 15);
  EXPECT_FALSE(kill_process(ids[0]));  // gone: not in the snapshot any more
  // The result lists just the processes this call ended: of three sleepers the first is already
  // gone, so the last two remain.
  EXPECT_EQ(kill_processes_by_name("ended.exe"), std::vector<std::uint32_t>(ids.begin() + 1, ids.end()));
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(nimbra.ended_by(static_cast<pid_t>(ids[i])), 15);
  EXPECT_TRUE(kill_processes_by_name("ended.exe").empty());
}

TEST(Processes, ThoseTheCallerMayNotEndAreLeftRunningAndNotReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  TempDir folder;
  // Lets another user enter the folder that holds the sleepers' executable.
  ASSERT_EQ(::chmod(folder.Path().c_str(), 0755), 0);
  sleepers nimbra(folder, "guarded.exe", 2);
  // Giving up root cannot be undone, so it happens in a child. Its exit codes 10 to 13 tell which
  // step failed; 0 means all held.
  const int result = ostrel::util::test::RunInChild([&] {
    constexpr uid_t nobody = 65534;
    // The group goes first: once the user is nobody, the process may no longer change its group.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) return 10;
    // The root-owned processes are found (by their command line) but cannot be ended.
    if (find_processes_by_name("guarded.exe").size() != 2) return 11;
    // The image path of another user's process is not readable here and comes back empty, although
    // the search by name found it.
    if (!get_process_image_path(nimbra.ids()[0]).empty()) return 12;
    return kill_processes_by_name("guarded.exe").empty() && !kill_process(nimbra.ids()[0]) ? 0 : 13;
  });
  EXPECT_EQ(result, 0);
  // Asked again from the parent, which is still root: both sleepers survived.
  EXPECT_EQ(find_processes_by_name("guarded.exe"), nimbra.ids());
}

TEST(Processes, ParentIds) {
  TempDir folder;
  sleepers nimbra(folder, "parent.exe", 1);
  const std::uint32_t self = get_current_process_id();
  EXPECT_EQ(self, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(get_parent_process_id(nimbra.ids()[0]), self);
  EXPECT_EQ(get_parent_process_id(self), static_cast<std::uint32_t>(::getppid()));
  // Far above any id Linux hands out, so no process can have it. The answer for an unknown process
  // is 0, not an error.
  EXPECT_EQ(get_parent_process_id(0x7FFFFFF0u), 0u);
  EXPECT_TRUE(get_process_image_path(0x7FFFFFF0u).empty());
}

// A copy of the window program of the tests, started with a mode, whose printed lines the test
// reads; killed and reaped when it goes.
class window_instance {
 public:
  // Runs the program with its standard output on a pipe. If it cannot be started, the child exits
  // with 127, so line() returns empty and end() returns 127.
  window_instance(const std::string& program, const char* mode) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execl(program.c_str(), program.c_str(), mode, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its copy of the write end by now. With that copy open, line() would
    // never see the end of output and would block after the program ended.
    out_ = out[0];
  }
  // After an earlier end() pid_ is 0, so no signal is sent; kill() with 0 would reach the test's
  // own process group.
  ~window_instance() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    end();
    ::close(out_);
  }
  // The next line it prints; empty when it ends first.
  std::string line() {
    // Reads one byte at a time so that nothing past the newline is taken; the rest stays in the
    // pipe for the next call.
    std::string text;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }
  // Its exit code, -1 when it did not exit.
  int end() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    // Marks the child as reaped. A second end() then returns -1, and the destructor does not
    // signal an id that may have been reused.
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Valid only before end(), which resets the id to 0.
  std::uint32_t id() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
};

TEST(OtherInstances, TheirWindowsComeForwardAndTheRunningOnesStay) {
  ostrel::util::test::TempFolder root;
  const std::string program =
      get_process_image_path(get_current_process_id()).parent_path().string() + "/vexo_util_window_instance";
  // The same program under another name is no instance of it.
  const std::string stranger = root / "stranger";
  boost::filesystem::copy_file(program, stranger);
  window_instance waiting(program, "wait");
  window_instance other(stranger, "wait");
  // Each read blocks until that program reports itself ready, so both are up before the activating
  // instance starts looking.
  ASSERT_EQ(waiting.line(), "ready");
  ASSERT_EQ(other.line(), "ready");

  window_instance activating(program, "activate");
  // Waiting for this instance to finish also means its work on the windows is done before the
  // checks below.
  EXPECT_EQ(activating.end(), 0) << "its own window was left alone";
  EXPECT_EQ(waiting.line(), "activated");
  EXPECT_EQ(waiting.end(), 0);
  // The stranger's window is still minimised and not in front.
  std::pair<std::uint32_t, std::vector<winsys::hwnd>> strangers{other.id(), {}};
  // The callback captures nothing, so the wanted process id and the list to fill travel as an
  // address in the lparam. Returning true keeps the enumeration going through all windows.
  winsys::enum_windows(
      [](winsys::hwnd window, winsys::lparam value) {
        auto* found = reinterpret_cast<std::pair<std::uint32_t, std::vector<winsys::hwnd>>*>(value);
        std::uint32_t owner = 0;
        winsys::get_window_thread_process_id(window, &owner);
        if (owner == found->first) found->second.push_back(window);
        return true;
      },
      reinterpret_cast<winsys::lparam>(&strangers));
  // Asserted, not just expected, because the lines below index the first entry.
  ASSERT_EQ(strangers.second.size(), 1u);
  EXPECT_TRUE(winsys::is_iconic(strangers.second[0]));
  EXPECT_NE(winsys::get_foreground_window(), strangers.second[0]);
}

TEST(SingleInstance, TheMutexNameIsHeldOncePerMachine) {
  ostrel::util::test::TempFolder root;
  const std::array<std::uint8_t, 16> id = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x49, 0x78,
                                           0x86, 0x95, 0xa4, 0xb3, 0xc2, 0xd1, 0xe0, 0xf9};
  EXPECT_TRUE(create_single_instance_mutex(id));
  // The file name is the 16 bytes in array order as lowercase hex, grouped 4-2-2-2-6, with no byte
  // swapping: 0f 1e 2d 3c becomes 0f1e2d3c.
  EXPECT_TRUE(ostrel::util::test::Exists(root / "named_mutexes/0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"));
  // The name is refused to the process that already holds it as well as to another process, as the
  // child on the next line shows.
  EXPECT_FALSE(create_single_instance_mutex(id));
  EXPECT_EQ(ostrel::util::test::RunInChild([&] { return create_single_instance_mutex(id) ? 1 : 0; }), 0);
  std::array<std::uint8_t, 16> other = id;
  // One differing byte is enough for a separate mutex.
  other[15] = 0;
  EXPECT_TRUE(create_single_instance_mutex(other));
}

// A caller that must not run unguarded hears why the mutex could not be made, and where; the
// plain form still answers only whether another holds it.
TEST(SingleInstance, WhatKeepsTheMutexFromBeingMadeIsReportedWithItsFile) {
  ostrel::util::test::TempFolder root;
  const std::array<std::uint8_t, 16> id = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x49, 0x78,
                                           0x86, 0x95, 0xa4, 0xb3, 0xc2, 0xd1, 0xe0, 0xf9};
  const boost::filesystem::path lock = root / "named_mutexes/0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  // A directory in the place of the lock file keeps it from being opened.
  boost::filesystem::create_directories(lock);
  std::string file;
  EXPECT_EQ(take_single_instance_mutex(id, file), winsys::ERROR_ACCESS_DENIED);
  EXPECT_EQ(file, lock.string());
  // The directory is not another holder, so the plain form answers true even though no mutex was
  // made.
  EXPECT_TRUE(create_single_instance_mutex(id));
  boost::filesystem::remove(lock);
  // Succeeds only because the failed attempts above left nothing held. The next call finds the
  // mutex taken by this same process.
  EXPECT_EQ(take_single_instance_mutex(id, file), winsys::ERROR_SUCCESS);
  EXPECT_EQ(take_single_instance_mutex(id, file), winsys::ERROR_ALREADY_EXISTS);
  EXPECT_EQ(file, lock.string());
}

TEST(StopRequest, CallsTheLatestHandlerAndNothingBeforeOne) {
  // With no handler set a request does nothing, and it is not kept: first stays at 1 below.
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
  // The handlers refer to locals of this test, so they are removed before it returns. The request
  // that follows must not call the empty function, which would throw.
  set_stop_request_handler({});
  request_stop();
}

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 64) GTEST_SKIP() << "a hard limit too small to lower the soft one below it";
  // Only the soft limit is changed, because an unprivileged process cannot raise a lowered hard
  // limit again. A hard limit of 4096, for example, gives a soft one of 2048.
  rlimit low = saved;
  low.rlim_cur = saved.rlim_max / 2;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_TRUE(raise_descriptor_limit());
  rlimit raised{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &raised), 0);
  // Restored before the checks, which use the values already read into raised, so a failed check
  // cannot leave the limit changed for later tests.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(raised.rlim_cur, saved.rlim_max);
  EXPECT_EQ(raised.rlim_max, saved.rlim_max);
}

}  // namespace
}  // namespace vexo::util::platform
