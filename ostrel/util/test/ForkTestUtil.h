#pragma once
// Runs work in a child of fork and waits for it. A child keeps only the thread that forked it,
// so a lock another thread held at the fork stays taken there: a child that hangs on one dies
// of an alarm after 30 s instead of holding the test. One caller at a time.

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace ostrel {
namespace util {
namespace test {

// True when the child ran work and exited with status 0; status receives its wait status (-1
// when no child could be made or waited for).
inline bool ForkedChildSucceeds(const std::function<void()>& work, int& status) {
  status = -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(30);
    work();
    // As _exit, without ThreadSanitizer's count at it: the child has one thread, so all that
    // count could find is the parent's threads that had finished unjoined, reported as leaks.
    ::syscall(SYS_exit_group, 0);
  }
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace test
}  // namespace util
}  // namespace ostrel
