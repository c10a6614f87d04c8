/*
 * Checks the snapshot of running processes and their creation times against processes whose state
 * the test controls: itself and children it forks. It also reads /proc files of an ended child
 * directly, to pin down the failure the snapshot relies on.
 */
#include "winsys/process_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "../src/machine_files.h"

namespace {

// A process that ends between a snapshot's open and read of its /proc files is left out rather
// than failing the snapshot: the read reports it as a failure.
TEST(process_list, a_proc_file_of_a_process_that_ended_since_it_was_opened_reads_as_a_failure) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  const std::string folder = "/proc/" + std::to_string(child) + "/";
  // An exited child keeps its /proc folder until it is waited for, so both opens succeed whether
  // or not it has ended yet.
  const int stat = ::open((folder + "stat").c_str(), O_RDONLY | O_CLOEXEC);
  const int cmdline = ::open((folder + "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  // Waiting removes the process entry, and reads through the open descriptors fail from here on.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  for (const int fd : {stat, cmdline}) {
    ASSERT_GE(fd, 0);
    std::string text;
    // Cleared so that an ESRCH seen below comes from this read.
    errno = 0;
    EXPECT_FALSE(winsys::read_all(fd, text));
    EXPECT_EQ(errno, ESRCH);
    ::close(fd);
  }
}

TEST(process_list, the_snapshot_lists_this_process_with_its_parent_and_name) {
  const std::vector<winsys::process_entry> processes = winsys::process_snapshot();
  const auto self = std::find_if(processes.begin(), processes.end(), [](const auto& process) {
    return process.pid == static_cast<std::uint32_t>(::getpid());
  });
  ASSERT_NE(self, processes.end());
  EXPECT_EQ(self->parent_pid, static_cast<std::uint32_t>(::getppid()));
  // The name of the test program itself, which has to change along with the build target.
  EXPECT_EQ(self->exe_file, "winsys_test");
  EXPECT_TRUE(std::is_sorted(processes.begin(), processes.end(),
                             [](const auto& a, const auto& b) { return a.pid < b.pid; }));
}

TEST(process_list, a_process_started_later_has_a_later_creation_time) {
  std::int64_t own = 0;
  ASSERT_TRUE(winsys::process_creation_time(static_cast<std::uint32_t>(::getpid()), own));
  const auto now_ms = [] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  };
  // The boot time is whole seconds, so a start reads up to a second early.
  const std::int64_t before_child = now_ms();
  EXPECT_LE(own, before_child + 1000);
  const pid_t child = ::fork();
  // The child sleeps until it is killed, so it is certain to exist while its creation time is
  // read.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  std::int64_t started = 0;
  EXPECT_TRUE(winsys::process_creation_time(static_cast<std::uint32_t>(child), started));
  EXPECT_GE(started, before_child - 1000);
  EXPECT_LE(started, now_ms() + 1000);
  EXPECT_GE(started, own);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Once killed and waited for, the process has no creation time left to read.
  EXPECT_FALSE(winsys::process_creation_time(static_cast<std::uint32_t>(child), started));
}

}  // namespace
