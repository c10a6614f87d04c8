/*
 * Checks console output at the level of file descriptors: prints go to a capture, a
 * pseudo-terminal or a full device, and the bytes, errors and text attributes left behind are
 * compared. Attributes and code page outlast a print, so tests that change them set them again at
 * their end. One test requires that this process has no main run loop. The loop therefore runs in
 * a child: the same program started again with an environment variable set, which reports over a
 * pipe and is stopped by signals.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "RunCommand.h"
#include "RunLoopTestUtil.h"
#include "ostrel/util/Console.h"
#include "ostrel/util/MainRunLoop.h"
#include "winsys/console.h"

extern char** environ;

namespace ostrel {
namespace util {
namespace {

// Plain colours without the intensity bit, 8. Printing adds it: 4 becomes 12, which a terminal
// gets as 91, bright red.
constexpr ui16 RED = 4;
constexpr ui16 GREEN = 2;

ui16 StdoutAttributes() {
  ui16 attributes = 0;
  winsys::get_console_text_attribute(winsys::get_std_handle(winsys::STD_OUTPUT_HANDLE),
                                     &attributes);
  return attributes;
}

void SetStdoutAttributes(ui16 attributes) {
  winsys::set_console_text_attribute(winsys::get_std_handle(winsys::STD_OUTPUT_HANDLE), attributes);
}

// Runs call with the standard output's descriptor on fd, then puts it back.
template <typename Call>
void WithStdoutOn(int fd, Call call) {
  // Text that stdio still holds belongs to the old target, so it must leave before the descriptor
  // changes. The flush after the call does the same for text meant for fd.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  call();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // A flush that failed on fd sets the stream's error flag, which would otherwise outlast the
  // switch back.
  std::clearerr(stdout);
}

// Reads until count bytes came, or nothing more arrives within five seconds.
std::string ReadBytes(int fd, std::size_t count) {
  std::string bytes;
  while (bytes.size() < count) {
    pollfd ready{fd, POLLIN, 0};
    // The wait starts anew for each chunk, so five seconds limit one gap and not the whole read. A
    // chunk may hold more than count asks for, and such surplus stays in the result and fails a
    // comparison.
    if (poll(&ready, 1, 5000) != 1) break;
    char chunk[256];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

TEST(Console, ThreadedPrintsComeOutWholeAndInOrder) {
  Console console(true, false);
  constexpr int threads = 4;
  constexpr int lines = 100;
  const std::string out = test::Capture(STDOUT_FILENO, [&] {
    std::vector<std::thread> printers;
    for (int t = 0; t < threads; ++t) {
      printers.emplace_back([&console, t] {
        for (int i = 0; i < lines; ++i) {
          console.PrintString("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n",
                              StdOut, 0);
        }
      });
    }
    for (std::thread& printer : printers) printer.join();
    // The queue must be empty before the capture ends, or late lines would go to the real standard
    // output.
    console.FlushPrintQueue(TimeSpec::Infinite);
  });
  std::vector<int> next(threads, 0);
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(out.substr(start, end - start).c_str(), "thread %d line %d", &t, &i), 2)
        << out.substr(start, end - start);
    ASSERT_TRUE(t >= 0 && t < threads);
    EXPECT_EQ(i, next[t]++);
  }
  // A last piece without a newline would leave start short of the end.
  EXPECT_EQ(start, out.size());
  EXPECT_EQ(next, std::vector<int>(threads, lines));
}

TEST(Console, ColoursAreShownOnATerminalAndTheAttributesRestored) {
  // The closing sequence depends on the attributes found before: 7 is restored by a plain reset, 3
  // (blue and green) by 36, the terminal's cyan.
  const struct {
    ui16 color;
    ui16 before;
    const char* shown;
  } cases[] = {
      {RED, 7, "\x1b[0;91mhi\x1b[0m"},       // red with intensity is 12
      {GREEN, 3, "\x1b[0;92mhi\x1b[0;36m"},  // back to what was there
      {0, 3, "hi"},                          // no colour leaves the attributes alone
  };
  int master = -1, slave = -1;
  // Containers without a devpts mount have no terminals to offer.
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal";
  Console console(false, false);
  for (const auto& c : cases) {
    SetStdoutAttributes(c.before);
    WithStdoutOn(slave, [&] { console.PrintString("hi", StdOut, c.color); });
    EXPECT_EQ(ReadBytes(master, std::string(c.shown).size()), c.shown) << c.color;
    EXPECT_EQ(StdoutAttributes(), c.before);
  }
  SetStdoutAttributes(winsys::DEFAULT_CONSOLE_ATTRIBUTES);
  close(slave);
  close(master);
}

TEST(Console, AnyStreamButZeroIsStandardError) {
  std::string out;
  // The captures are nested, so both streams are caught in one run and text on the wrong one shows
  // up in the other string.
  const std::string err = test::Capture(STDERR_FILENO, [&] {
    out = test::Capture(STDOUT_FILENO, [] {
      PrintStringWithColor("two", static_cast<StdStream>(2), 0);
      PrintStringWithColor("one", StdErr, 0);
      PrintStringWithColor("zero", StdOut, 0);
    });
  });
  EXPECT_EQ(err, "twoone");
  EXPECT_EQ(out, "zero");
}

TEST(Console, AFailedWriteThrowsUnthreadedAndIsAbsorbedThreaded) {
  // Opening /dev/full works, but each write to it fails with ENOSPC, which the console reports as
  // ERROR_DISK_FULL.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const ui32 codePage = winsys::get_console_output_cp();
  ASSERT_TRUE(winsys::set_console_output_cp(437));
  SetStdoutAttributes(3);
  Console unthreaded(false, false);
  Console threaded(true, false);
  WithStdoutOn(full, [&] {
    EXPECT_EQ(test::ThrownCode([&] { unthreaded.PrintString("lost", StdOut, RED); }),
              static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::ERROR_DISK_FULL));
    threaded.PrintString("lost too", StdOut, RED);
    // Waits without limit, so it must return even though the queued write failed.
    threaded.FlushPrintQueue(TimeSpec::Infinite);
  });
  // Restored after the failure as after any print.
  EXPECT_EQ(winsys::get_console_output_cp(), 437u);
  EXPECT_EQ(StdoutAttributes(), 3);
  winsys::set_console_output_cp(codePage);
  SetStdoutAttributes(winsys::DEFAULT_CONSOLE_ATTRIBUTES);
  close(full);
}

TEST(Console, ControlHandlerAnswersPerEventAndNeverCreatesTheMainRunLoop) {
  // Each event with the answer expected for it. 3 and 4 stand for numbers without a named event.
  const std::pair<ui32, int> cases[] = {
      {winsys::CTRL_C_EVENT, 1},
      {winsys::CTRL_BREAK_EVENT, 1},
      {winsys::CTRL_CLOSE_EVENT, 0},
      {winsys::CTRL_LOGOFF_EVENT, 1},
      {winsys::CTRL_SHUTDOWN_EVENT, 1},
      {3, 0},
      {4, 0},
  };
  // Without this check, a loop made earlier by another test would make the last check fail for the
  // wrong reason.
  ASSERT_EQ(MainRunLoop::GetInstance(), nullptr) << "no test of this process makes it";
  for (const auto& c : cases) EXPECT_EQ(Console::CtrlHandler(c.first), c.second) << c.first;
  EXPECT_EQ(MainRunLoop::GetInstance(), nullptr);
}

constexpr const char* CHILD_VARIABLE = "OSTREL_UTIL_CONSOLE_CHILD";

// Run by the test below in a child process: the main run loop runs until a control event stops
// it. Skipped when run as a test of its own.
TEST(ConsoleChild, MainRunLoopRunsUntilAControlEvent) {
  if (std::getenv(CHILD_VARIABLE) == nullptr) GTEST_SKIP() << "runs as a child process only";
  Console& console = Console::Instance();
  RunLoop& loop = MainRunLoop::Instance();
  EXPECT_EQ(&loop, &MainRunLoop::Instance());
  // Log-off is answered but stops nothing.
  EXPECT_EQ(Console::CtrlHandler(winsys::CTRL_LOGOFF_EVENT), 1);
  // The loop counts as running even before Start, so this shows that the log-off event has not
  // stopped it.
  EXPECT_TRUE(loop.IsRunning());
  // Printed from a job, "ready" tells the parent that the loop is at work and may now be sent a
  // signal.
  loop.EnqJob(
      [&console](RunLoop::Job&, const std::atomic<bool>&) {
        console.PrintString("ready\n", StdOut, 0);
        console.FlushPrintQueue(TimeSpec::Infinite);
      },
      false, TimeSpec::Infinite);
  // Blocks until a control event stops the loop, so "stopped" can only follow the signal.
  loop.Start();
  console.PrintString("stopped\n", StdOut, 0);
  console.FlushPrintQueue(TimeSpec::Infinite);
}

// This test program, as a child running the test above, with its standard output on a pipe.
class Child {
 public:
  // If the pipe or the start fails, pid is -1, which the test checks before it uses the child.
  Child() {
    int fds[2];
    // Both ends close on exec. The copy that adddup2 makes on standard output does not, so it is
    // the one end the child keeps.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    output = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<std::string> environment = {std::string(CHILD_VARIABLE) + "=1"};
    for (char** variable = environ; *variable != nullptr; ++variable) {
      environment.emplace_back(*variable);
    }
    // Pointers are taken only once environment is complete: growing the vector could move the
    // strings and leave earlier pointers dangling.
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(&variable[0]);
    envp.push_back(nullptr);
    std::string program = "ostrel_util_test";
    std::string filter = "--gtest_filter=ConsoleChild.MainRunLoopRunsUntilAControlEvent";
    char* argv[] = {&program[0], &filter[0], nullptr};
    // This path leads to the running binary wherever it lies; the program name in argv is only a
    // label.
    if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end of its own, read would never report the end of the child's
    // output.
    close(fds[1]);
  }
  ~Child() {
    if (output >= 0) close(output);
  }

  // Reads until text has arrived (any text: to the end of the output); false at the end.
  bool ReadUntil(const std::string& text) {
    char chunk[4096];
    // An empty text would be found at once, so it is tested first and means reading to the end.
    // Text that came with an earlier chunk is found without another read.
    while (text.empty() || received.find(text) == std::string::npos) {
      const ssize_t n = read(output, chunk, sizeof chunk);
      if (n <= 0) return false;
      received.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads the rest of the output; the exit code, or -1 when the child did not exit normally.
  int Wait() {
    // The pipe is drained before waitpid, because a child blocked on a full pipe could not exit.
    ReadUntil(std::string());
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  pid_t pid = -1;
  std::string received;

 private:
  int output = -1;
};

TEST(Console, AControlSignalStopsTheMainRunLoopOfAChildProcess) {
  // Each signal ends the loop it reaches, so each gets a child of its own.
  for (const char* signal : {"INT", "QUIT", "TERM"}) {
    Child child;
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(child.ReadUntil("ready\n")) << child.received;
    const test::CommandResult killed =
        test::RunCommand(std::string("kill -") + signal + " " + std::to_string(child.pid));
    EXPECT_EQ(killed.status, 0) << signal;
    // 0 means that the loop returned and the child's own checks passed; death by the signal itself
    // would give -1.
    EXPECT_EQ(child.Wait(), 0) << signal << "\n" << child.received;
    EXPECT_NE(child.received.find("ready\nstopped\n"), std::string::npos) << child.received;
  }
}

}  // namespace
}  // namespace util
}  // namespace ostrel
