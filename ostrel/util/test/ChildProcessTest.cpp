/*
 * Starts real programs and checks what reaches them (arguments, environment, folder, descriptors)
 * and what comes back (output, exit codes, wait results). Most tests fill in a child, spawn it,
 * read its pipe until the child ends and then ask for the return code. Others count this process's
 * descriptors and look into /proc to show that nothing leaks and no ended child stays uncollected.
 * The lock file tests follow, including a race in which the test program starts itself twice and
 * talks to both copies over pipes.
 */
#include "ostrel/util/ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LoggerTestUtil.h"
#include "RunCommand.h"
#include "RunLoopTestUtil.h"
#include "ostrel/util/JobQueue.h"

namespace ostrel {
namespace util {
namespace {

using test::ThrownCode;

// Runs child with its output on a pipe and returns that output once the child has ended.
std::string Output(ChildProcess& child) {
  // The child must hook its standard output, as the pipe is read next. The 16 does not limit the
  // result, and since the call waits for the end, tests can ask for the return code right after
  // it.
  EXPECT_NE(child.Spawn(false), 0xFFFFFFFFu);
  return child.CollectOutput(child.stdIO->stdOut[0], 16, true, TimeSpec::Infinite).ToString();
}

// Newlines are dropped, and one at the very end does not add an empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The names of this process's open descriptors as /proc shows them (what they stand for).
std::vector<std::string> OpenDescriptors() {
  // The list holds more than the real descriptors: the one opendir uses, and "." and "..", which
  // are no links and come out as empty strings.
  std::vector<std::string> targets;
  DIR* dir = opendir("/proc/self/fd");
  while (const dirent* entry = readdir(dir)) {
    char target[256];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    // readlink does not terminate its result, so the length it returns has to be used.
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    targets.push_back(length < 0 ? std::string() : std::string(target, length));
  }
  closedir(dir);
  return targets;
}

// The extras in the list are the same for each call, so compare two counts with each other and do
// not take one as exact.
std::size_t OpenDescriptorCount() { return OpenDescriptors().size(); }

// Finds process descriptors by the text of their links, so pipes and files opened elsewhere do not
// disturb the count.
std::size_t OpenProcessDescriptorCount() {
  const std::vector<std::string> targets = OpenDescriptors();
  return static_cast<std::size_t>(std::count(targets.begin(), targets.end(), "anon_inode:[pidfd]"));
}

// True once /proc no longer lists pid: the process has ended and been collected.
bool IsCollected(ui32 pid) {
  // An ended child that nobody has waited for still has its entry, so a missing one proves both
  // the end and the collection.
  return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0;
}

// Polls condition until it holds; false when it still fails after a generous deadline.
template <typename Predicate>
bool Eventually(Predicate condition) {
  // The steady clock is not moved by changes to the system time. The condition is tried at least
  // once and then about every millisecond.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(ChildProcess, CommandLineQuotesArgumentsSoTheyReadBackWhole) {
  // Blanks, tabs and quotes cause quoting, and an empty argument is dropped. A final backslash is
  // doubled inside quotes, where it would otherwise escape the closing one, but stays single in
  // c:\dir\, which needs no quotes.
  const struct {
    std::vector<std::string> arguments;
    std::string line;
  } cases[] = {
      {{"a", "b c"}, R"("/p q/x" a "b c")"},
      {{"", "a"}, R"("/p q/x" a)"},
      {{R"(x"y)"}, R"("/p q/x" "x\"y")"},
      {{R"(a b\)"}, R"("/p q/x" "a b\\")"},
      {{R"(c:\dir\)", "tab\there"}, "\"/p q/x\" c:\\dir\\ \"tab\there\""},
  };
  for (const auto& c : cases) {
    ChildProcess child("/p q/x");
    for (const std::string& argument : c.arguments) child.AddArgument(argument);
    EXPECT_EQ(child.BuildCommandLine(), c.line);
  }
}

TEST(ChildProcess, ArgumentsArriveWholeWithNoShellBetween) {
  ChildProcess child("/usr/bin/python3", ChildProcess::HookStdOut);
  // A shell would expand $HOME and * and act on the semicolon. Printing the arguments as JSON
  // shows their borders; the empty last one is missing from the result.
  for (const char* argument : {"-c", "import sys, json; print(json.dumps(sys.argv[1:]))", "a",
                               "b c", "$HOME", "*", "x\"y", "; echo no", ""}) {
    child.AddArgument(argument);
  }
  EXPECT_EQ(Output(child), "[\"a\", \"b c\", \"$HOME\", \"*\", \"x\\\"y\", \"; echo no\"]\n");
  EXPECT_EQ(child.GetReturnCode(), 0);
}

TEST(ChildProcess, ChildSeesExactlyTheEnvironmentGiven) {
  ChildProcess child("/usr/bin/env", ChildProcess::HookStdOut);
  child.AddEnvironmentVariable("A=1");
  // Must be skipped: inside the block an empty entry would look like its end, and B would be lost.
  child.AddEnvironmentVariable("");
  child.AddEnvironmentVariable("B=two words");
  EXPECT_EQ(Output(child), "A=1\nB=two words\n");
  // Each entry ends in a zero and one more zero ends the block: 4 + 12 + 1 makes 17 bytes. The
  // length is given because the text contains zeros.
  EXPECT_EQ(child.environmentBlock, std::string("A=1\0B=two words\0\0", 17));
}

TEST(ChildProcess, WithoutEntriesOnlyTheBasicVariablesAreInherited) {
  // The machine root reaches the child, so that it maps drive paths as the parent does.
  test::TempFolder root;
  // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  const std::string oldDataHome = dataHome != nullptr ? dataHome : "";
  ASSERT_EQ(setenv("XDG_DATA_HOME", (root / "data").c_str(), 1), 0);
  // Stands for whatever else the parent has in its environment; its name is not in the allowed
  // list below, so it must not reach the child.
  ASSERT_EQ(setenv("OSTREL_TEST_SECRET", "hunter2", 1), 0);
  ChildProcess child("/usr/bin/env", ChildProcess::HookStdOut);
  const std::vector<std::string> lines = Lines(Output(child));
  // Undone once the child has ended and its output is read, so later tests do not inherit these
  // changes.
  unsetenv("OSTREL_TEST_SECRET");
  // Unset and empty are different states, so a variable that did not exist is removed instead of
  // being set to nothing.
  if (dataHome != nullptr) {
    setenv("XDG_DATA_HOME", oldDataHome.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
  const std::set<std::string> allowed = {"PATH",   "HOME", "LANG",
                                         "LC_ALL", "TZ",   "TMPDIR",
                                         "NIMBRA_MACHINE_ROOT", "XDG_DATA_HOME"};
  // Any variable outside the list fails, but a listed one may be missing, since the parent need
  // not have it.
  for (const std::string& line : lines) {
    EXPECT_EQ(allowed.count(line.substr(0, line.find('='))), 1u) << line;
  }
  const char* path = std::getenv("PATH");
  if (path != nullptr) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("PATH=") + path), lines.end());
  }
  for (const std::string& expected :
       {"NIMBRA_MACHINE_ROOT=" + root.Path(), "XDG_DATA_HOME=" + root / "data"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  }
  // The inherited variables are handed over without being stored in the object, whose block still
  // holds just what was added.
  EXPECT_TRUE(child.environmentBlock.empty());
}

TEST(ChildProcess, StandardInputReachesTheChildAndOutputEndsWithIt) {
  // cat copies its input to its output until the input ends, so both pipes are tested with one
  // program.
  ChildProcess child("/usr/bin/cat", ChildProcess::HookStdIn | ChildProcess::HookStdOut);
  ASSERT_NE(child.Spawn(false), 0xFFFFFFFFu);
  // Only the parent's ends remain: the output's end is seen once the child ends.
  EXPECT_EQ(child.stdIO->stdIn[0], File::INVALID_HANDLE);
  EXPECT_EQ(child.stdIO->stdOut[1], File::INVALID_HANDLE);
  std::string input;
  // Makes 18890 bytes, well under the usual 65536 a Linux pipe holds. The single write below can
  // therefore finish before the output is read; a much larger input could leave both sides waiting
  // for each other.
  for (int i = 0; i < 2000; ++i) input += "line " + std::to_string(i) + "\n";
  ASSERT_EQ(write(child.stdIO->stdIn[1], input.data(), input.size()),
            static_cast<ssize_t>(input.size()));
  // cat ends when its input does, so without this close CollectOutput would wait forever. The
  // field is then marked invalid so that the object does not close the same number again.
  close(child.stdIO->stdIn[1]);
  child.stdIO->stdIn[1] = File::INVALID_HANDLE;
  const Buffer output = child.CollectOutput(child.stdIO->stdOut[0], 7, true, TimeSpec::Infinite);
  EXPECT_EQ(output.ToString(), input);
  EXPECT_EQ(child.GetReturnCode(), 0);
}

TEST(ChildProcess, ErrorStreamHasItsOwnPipeAndUnhookedStreamsAreEmpty) {
  // Input and output are not hooked. The shell's read therefore meets the end at once and leaves x
  // empty, and the text "out" appears nowhere in the collected stream.
  ChildProcess child("/bin/sh", ChildProcess::HookStdErr);
  child.AddArgument("-c");
  child.AddArgument("read x; echo \"in=$x\" >&2; echo out");
  ASSERT_NE(child.Spawn(false), 0xFFFFFFFFu);
  EXPECT_EQ(child.CollectOutput(child.stdIO->stdErr[0], 4, true, TimeSpec::Infinite).ToString(),
            "in=\n");
}

TEST(ChildProcess, WaitsWithLimitsReportsStillActiveAndKills) {
  ChildProcess child("/usr/bin/sleep");
  child.AddArgument("30");
  // Without a process, waiting fails at once. With a running one, zero time gives TimedOut, so the
  // two cases can be told apart.
  EXPECT_EQ(child.Wait(TimeSpec::Zero), ChildProcess::Failed);  // nothing started yet
  ASSERT_NE(child.Spawn(false), 0xFFFFFFFFu);
  EXPECT_EQ(child.Wait(TimeSpec::Zero), ChildProcess::TimedOut);
  EXPECT_EQ(child.Wait(TimeSpec(0, 20000000)), ChildProcess::TimedOut);
  EXPECT_EQ(child.GetReturnCode(), ChildProcess::STILL_ACTIVE);
  EXPECT_EQ(GetProcessPath(child.processInformation.processId), "/usr/bin/sleep");
  // Kill sends the signal, and the Wait after it sees the end. The return code is then a fixed
  // base plus the signal's number, apart from the child's own exit codes.
  child.Kill();
  EXPECT_EQ(child.Wait(TimeSpec::Infinite), ChildProcess::Finished);
  // A killed child never reads as a success.
  EXPECT_EQ(child.GetReturnCode(), ChildProcess::KILLED_EXIT_BASE + SIGKILL);
  EXPECT_TRUE(child.WasKilled());
  child.Kill();  // already ended: nothing
}

TEST(ChildProcess, ExitCodesAndStartFolder) {
  // A program that ends by itself counts as Finished whatever its code, and WasKilled stays false.
  // The system keeps the low 8 bits, so 259 arrives as 259 - 256 = 3.
  const struct {
    const char* path;
    std::vector<std::string> arguments;
    i32 code;
  } cases[] = {
      {"/usr/bin/true", {}, 0},
      {"/usr/bin/false", {}, 1},
      {"/bin/sh", {"-c", "exit 7"}, 7},
      {"/bin/sh", {"-c", "exit 259"}, 3},  // exit codes are 8 bits: 259 cannot be faked
  };
  for (const auto& c : cases) {
    ChildProcess child(c.path);
    for (const std::string& argument : c.arguments) child.AddArgument(argument);
    EXPECT_EQ(child.Exec(TimeSpec::Infinite), ChildProcess::Finished);
    EXPECT_EQ(child.GetReturnCode(), c.code) << c.path;
    EXPECT_FALSE(child.WasKilled());
  }
  test::TempDir dir;
  ChildProcess pwd("/usr/bin/pwd", ChildProcess::HookStdOut);
  // Has to be set before spawning; pwd then prints the folder it was started in.
  pwd.startDirectory = dir.Path();
  EXPECT_EQ(Output(pwd), dir.Path() + "\n");
}

TEST(ChildProcess, RefusesWhatItMustNotRun) {
  ChildProcess empty("");
  // An empty path is reported through the return value and not by an exception. Asking for the
  // code of, or killing, a process that never started does throw.
  EXPECT_EQ(empty.Spawn(false), 0xFFFFFFFFu);
  EXPECT_EQ(empty.Exec(TimeSpec::Infinite), ChildProcess::Failed);
  EXPECT_EQ(ThrownCode([&] { empty.GetReturnCode(); }), 6);
  EXPECT_EQ(ThrownCode([&] { empty.Kill(); }), 6);

  // The last two cases concern the argument: a zero byte would cut it short, as programs receive C
  // strings, and a lone 0xFF is not valid UTF-8.
  const struct {
    std::string path;
    std::string argument;
    OSTREL_UTIL_ERROR_CODE code;
  } cases[] = {
      {"sleep", "1", test::INVALID_PARAMETER},           // relative: never searched for
      {"./sleep", "1", test::INVALID_PARAMETER},
      {"/no/such/program", "1", 2},
      {"/usr/bin/true", std::string("a\0b", 3), test::INVALID_PARAMETER},
      {"/usr/bin/true", "\xff", 1113},
  };
  for (const auto& c : cases) {
    ChildProcess child(c.path);
    // Adding a bad argument does not throw; it is found when the child is spawned.
    child.AddArgument(c.argument);
    EXPECT_EQ(ThrownCode([&] { child.Spawn(false); }), c.code) << c.path;
  }
  ChildProcess missingFolder("/usr/bin/true");
  missingFolder.startDirectory = "/no/such/folder";
  // The parent learns of a missing start folder as an exception from Spawn, not through an exit
  // code of the child.
  EXPECT_EQ(ThrownCode([&] { missingFolder.Spawn(false); }), 2);
  // Paths are checked as every file operation checks them.
  constexpr OSTREL_UTIL_ERROR_CODE invalidName = winsys::ERROR_INVALID_NAME;
  // The explicit length keeps the zero and what follows it; a plain literal would stop there and
  // name a valid program.
  ChildProcess zeroInPath(std::string("/usr/bin/true\0x", 15));
  EXPECT_EQ(ThrownCode([&] { zeroInPath.Spawn(false); }), invalidName);
  ChildProcess zeroInFolder("/usr/bin/true");
  zeroInFolder.startDirectory = std::string("/tmp\0x", 6);
  EXPECT_EQ(ThrownCode([&] { zeroInFolder.Spawn(false); }), invalidName);
}

TEST(ChildProcess, DrivePathsLieUnderTheMachineRoot) {
  test::TempFolder root;
  // A drive letter becomes a folder under the root, so C:\work is expected at C/work there.
  for (const char* folder : {"C", "C/tools", "C/work"}) {
    ASSERT_EQ(mkdir((root / folder).c_str(), 0755), 0);
  }
  // Puts a real shell at the place the drive path maps to, so that there is something to run.
  ASSERT_EQ(symlink("/bin/sh", (root / "C/tools/sh").c_str()), 0);
  // The shell shows its folder and its own argument vector.
  const std::string script = "pwd; cat /proc/$$/cmdline";
  ChildProcess child("C:\\tools\\sh", ChildProcess::HookStdOut);
  child.AddArgument("-c");
  child.AddArgument(script);
  child.startDirectory = "C:\\work";
  // The kernel ends each argument in this list with a zero. The first one is the mapped path, so
  // the program sees where it really lies and not the drive path.
  EXPECT_EQ(Output(child),
            root / "C/work" + "\n" + root / "C/tools/sh" + '\0' + "-c" + '\0' + script + '\0');
  EXPECT_EQ(child.GetReturnCode(), 0);
  // Reports keep the path as given.
  EXPECT_EQ(child.commandLine, "\"C:\\tools\\sh\" -c \"" + script + "\"");

  // The program exists here, so the code 2 can only come from the folder.
  ChildProcess missingFolder("C:\\tools\\sh");
  missingFolder.startDirectory = "C:\\missing";
  EXPECT_EQ(ThrownCode([&] { missingFolder.Spawn(false); }), 2);
  // Under a relative machine root a drive path is relative too: never run.
  ASSERT_EQ(setenv("NIMBRA_MACHINE_ROOT", "relative-root", 1), 0);
  ChildProcess relative("C:\\tools\\sh");
  EXPECT_EQ(ThrownCode([&] { relative.Spawn(false); }), test::INVALID_PARAMETER);
}

TEST(ChildProcess, ChildGetsOnlyDescriptorsZeroToTwo) {
  // A descriptor the parent left inheritable, high so it cannot hide behind ls's own.
  const int leaked = fcntl(STDERR_FILENO, F_DUPFD, 100);
  // F_DUPFD gives the lowest free number from 100 up and leaves close-on-exec off, so this
  // descriptor would pass into the child if nothing prevented it.
  ASSERT_GE(leaked, 100);
  ChildProcess child("/usr/bin/ls", ChildProcess::HookStdIn | ChildProcess::HookStdOut);
  child.AddArgument("/proc/self/fd");
  // 3 is the listing ls itself opens.
  EXPECT_EQ(Output(child), "0\n1\n2\n3\n");
  close(leaked);
}

TEST(ChildProcess, RespawningAndDestructionLeakNoDescriptors) {
  // Taken before the child exists; counts are compared with this one, since the test process has
  // descriptors of its own.
  const std::size_t before = OpenDescriptorCount();
  {
    ChildProcess child("/usr/bin/true", ChildProcess::HookStdIn | ChildProcess::HookStdOut |
                                            ChildProcess::HookStdErr);
    EXPECT_EQ(child.Exec(TimeSpec::Infinite), ChildProcess::Finished);
    const std::size_t afterFirst = OpenDescriptorCount();
    EXPECT_EQ(afterFirst, before + 4);  // the process and the parent's three pipe ends
    // Starting again must first let go of the four descriptors from the last run, or the count
    // would rise by four each time.
    EXPECT_EQ(child.Exec(TimeSpec::Infinite), ChildProcess::Finished);
    EXPECT_EQ(OpenDescriptorCount(), afterFirst);
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST(ChildProcess, ChildrenLetGoOfWhileRunningLeaveNoZombie) {
  // A starting count, compared at the very end, in case other process descriptors are already
  // open.
  const std::size_t processDescriptors = OpenProcessDescriptorCount();
  // An ended child is collected by the destructor itself.
  ui32 ended = 0;
  {
    ChildProcess child("/usr/bin/true");
    EXPECT_EQ(child.Exec(TimeSpec::Infinite), ChildProcess::Finished);
    ended = child.processInformation.processId;
  }
  EXPECT_TRUE(IsCollected(ended));

  // cat waits on its input, which closes only after the destructor has let it go.
  ui32 reader = 0;
  {
    ChildProcess child("/usr/bin/cat", ChildProcess::HookStdIn);
    // The object goes at the end of this scope while cat still waits. Closing the pipe's end then
    // lets cat finish by itself, with no object left to collect it.
    reader = child.Spawn(false);
  }
  // Children that run until killed: one spawned over, one whose object goes, one detached by
  // a job.
  std::vector<ui32> sleepers;
  {
    ChildProcess respawned("/usr/bin/sleep");
    respawned.AddArgument("60");
    sleepers.push_back(respawned.Spawn(false));
    // Spawning again gives up the first child while it runs. Both ids are kept, as the object
    // remembers just the latest.
    sleepers.push_back(respawned.Spawn(false));
    ChildProcess detached("/usr/bin/sleep");
    detached.AddArgument("60");
    {
      JobQueue queue("child", test::Fifo(), 1);
      // The job fills in the process information of detached, so that object has to outlive the
      // queue's work.
      queue.EnqJob(detached.CreateSpawnJob(true), false, TimeSpec::Infinite);
      ASSERT_TRUE(queue.WaitForIdle(TimeSpec::Infinite));
    }
    ASSERT_NE(detached.processInformation.process, File::INVALID_HANDLE);
    sleepers.push_back(detached.processInformation.processId);
    EXPECT_FALSE(IsCollected(sleepers[0]));  // still running, not killed by the respawn
  }
  // The objects are gone but the sleepers must still run: destruction does not kill. The signal
  // ends them, and something other than their objects then has to collect them.
  for (const ui32 pid : sleepers) {
    EXPECT_FALSE(IsCollected(pid));
    EXPECT_EQ(kill(static_cast<pid_t>(pid), SIGTERM), 0);
  }
  // Added after the loop because this one is not to be signalled; it ends when its input closes.
  sleepers.push_back(reader);
  // Collection happens in the background after the end, so it is waited for instead of being
  // checked once.
  for (const ui32 pid : sleepers) EXPECT_TRUE(Eventually([&] { return IsCollected(pid); })) << pid;
  // The reaper closes each descriptor once its child is collected.
  EXPECT_TRUE(Eventually([&] { return OpenProcessDescriptorCount() == processDescriptors; }));
}

TEST(ChildProcess, JobsRunTheChildOnARunLoop) {
  JobQueue queue("child", test::Fifo(), 1);
  // Exits with 1, which still counts as Finished: the status says that the child ended, not that
  // it succeeded.
  ChildProcess ok("/usr/bin/false");
  ChildProcess none("");
  // Both start at a value that neither job should report, so the checks below prove that the jobs
  // wrote their results. The jobs fill these variables, which must live until the queue is idle.
  ChildProcess::ChildStatus okStatus = ChildProcess::TimedOut;
  ChildProcess::ChildStatus noneStatus = ChildProcess::TimedOut;
  ChildProcess spawned("/usr/bin/true");
  queue.EnqJob(ok.CreateExecJob(okStatus), false, TimeSpec::Infinite);
  queue.EnqJob(none.CreateExecJob(noneStatus), false, TimeSpec::Infinite);
  queue.EnqJob(spawned.CreateSpawnJob(false), false, TimeSpec::Infinite);
  ASSERT_TRUE(queue.WaitForIdle(TimeSpec::Infinite));
  EXPECT_EQ(okStatus, ChildProcess::Finished);
  EXPECT_EQ(ok.GetReturnCode(), 1);
  EXPECT_EQ(noneStatus, ChildProcess::Failed);
  // The spawn job starts the child without waiting for it, so an idle queue does not mean that
  // this child has ended.
  EXPECT_EQ(spawned.Wait(TimeSpec::Infinite), ChildProcess::Finished);
  EXPECT_EQ(spawned.GetReturnCode(), 0);
}

TEST(GetProcessPath, NamesTheExecutable) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(length, 0);
  EXPECT_EQ(GetProcessPath(static_cast<ui32>(getpid())), std::string(self, length));
  // Far above the highest process id Linux hands out, so no such process can exist.
  EXPECT_EQ(ThrownCode([] { GetProcessPath(0x7FFFFFF0u); }), test::INVALID_PARAMETER);
}

TEST(LockFile, ExistingPathsThrowAndTheOwnerRemovesOnlyItsFile) {
  test::TempDir dir;
  const std::string path = dir / "lock";
  {
    // The file exists as long as this object does; the checks inside and after the scope show both
    // ends.
    LockFile lock(path);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    try {
      LockFile second(path);
      ADD_FAILURE() << "no throw";
    } catch (const Exception& exception) {
      EXPECT_EQ(exception.errorCode, -1);
      // The message quotes the path as it was given and ends in a newline.
      EXPECT_EQ(exception.message, "Lock file (" + path + ") found.\n");
    }
  }
  EXPECT_NE(access(path.c_str(), F_OK), 0);

  // A link, even a dangling one, is something that lies there.
  ASSERT_EQ(symlink((dir / "target").c_str(), path.c_str()), 0);
  EXPECT_EQ(ThrownCode([&] { LockFile lock(path); }), -1);
  // Following the link would have created its target, so the missing target shows that the link
  // itself was taken as the obstacle.
  EXPECT_NE(access((dir / "target").c_str(), F_OK), 0);
  unlink(path.c_str());

  // A file put in its place, or a folder, is not the owner's to remove.
  {
    LockFile lock(path);
    test::TempFile other("other");
    // The name is the same but it now belongs to a different file, so the owner cannot go by the
    // path alone when it removes its lock.
    ASSERT_EQ(rename(other.Path().c_str(), path.c_str()), 0);
  }
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  unlink(path.c_str());
  {
    LockFile lock(path);
    unlink(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    // The inner folder shows that the destructor does not clear out what now lies at its path.
    ASSERT_EQ(mkdir((dir / "lock/inner").c_str(), 0700), 0);
  }
  EXPECT_EQ(access((dir / "lock/inner").c_str(), F_OK), 0);
  // An empty path means no lock: neither the constructor nor the destructor may fail.
  LockFile nothing("");
}

TEST(LockFile, DrivePathsLieUnderTheMachineRoot) {
  test::TempFolder root;
  ASSERT_EQ(mkdir((root / "C").c_str(), 0755), 0);
  // The mask can be read only by setting it, so it is put back at once.
  const mode_t mask = umask(0);
  umask(mask);
  {
    LockFile lock("C:\\app.lock");
    // The mask takes bits away from 0644: with 022 nothing changes, with 077 it leaves 0600.
    EXPECT_EQ(test::ModeOf(root / "C/app.lock"), S_IFREG | (0644 & ~mask));
    const Exception second = test::ThrownBy([] { LockFile again("C:\\app.lock"); });
    EXPECT_EQ(second.errorCode, -1);
    EXPECT_EQ(second.message, "Lock file (C:\\app.lock) found.\n");
  }
  EXPECT_FALSE(test::Exists(root / "C/app.lock"));
  // The drive folder exists but the one below it does not, so this is a missing path and not a
  // lock already held. The error names the drive path, not the mapped one.
  const Exception missing = test::ThrownBy([] { LockFile lock("C:\\missing\\app.lock"); });
  EXPECT_EQ(missing.errorCode, static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(missing.message, test::PathErrorText(missing.errorCode, "C:\\missing\\app.lock"));
}

// One side of the race below, run in a fresh process: waits for "go" on its input, tries the
// lock, writes 1 (held) or 0 to its error stream and holds the lock until its input ends.
TEST(LockFile, DISABLED_RaceChild) {
  // Set by the race test for its children. When somebody runs the disabled tests by hand, it is
  // missing and this one is skipped.
  const char* path = std::getenv("OSTREL_LOCK_RACE");
  if (path == nullptr) GTEST_SKIP();
  char byte;
  // Blocks until the parent sends its byte. Trouble with the pipes ends in exit code 2, which the
  // parent sees as a failed round.
  if (read(STDIN_FILENO, &byte, 1) != 1) _exit(2);
  try {
    LockFile lock(path);
    // The second read keeps the lock held until the parent closes the pipe, and a result of 0 is
    // that normal end. The answer goes to the error stream because the test framework prints to
    // standard output.
    if (write(STDERR_FILENO, "1", 1) != 1 || read(STDIN_FILENO, &byte, 1) < 0) _exit(2);
  } catch (const Exception&) {
    if (write(STDERR_FILENO, "0", 1) != 1) _exit(2);
  }
}

TEST(LockFile, OfTwoProcessesStartingAtOnceExactlyOneHoldsTheLock) {
  test::TempDir dir;
  const std::string path = dir / "race.lock";
  // The path of this very test program, which is started again with a filter that picks the
  // disabled child test.
  const std::string self = GetProcessPath(static_cast<ui32>(getpid()));
  for (int round = 0; round < 10; ++round) {
    std::unique_ptr<ChildProcess> children[2];
    for (auto& child : children) {
      child.reset(new ChildProcess(self, ChildProcess::HookStdIn | ChildProcess::HookStdErr));
      child->AddArgument("--gtest_filter=LockFile.DISABLED_RaceChild");
      child->AddArgument("--gtest_also_run_disabled_tests");
      child->AddEnvironmentVariable("OSTREL_LOCK_RACE=" + path);
      ASSERT_NE(child->Spawn(false), 0xFFFFFFFFu);
    }
    // Both children run before the first byte goes out, which brings their attempts as close
    // together as possible.
    for (auto& child : children) ASSERT_EQ(write(child->stdIO->stdIn[1], "g", 1), 1);
    int held = 0;
    for (auto& child : children) {
      // A value that does not count as held, and the comparison below adds 1 just for a child that
      // reported the lock.
      char result = '?';
      // Both answers are read while all input pipes are still open. The holder cannot let go in
      // between, so the other child cannot get the lock afterwards and make it two.
      ASSERT_EQ(read(child->stdIO->stdErr[0], &result, 1), 1);
      held += result == '1';
    }
    EXPECT_EQ(held, 1) << "round " << round;
    for (auto& child : children) {
      // The end of input tells the holder to stop; its lock goes with its scope, before the
      // process ends. The field is marked invalid so that the object does not close the number
      // again.
      close(child->stdIO->stdIn[1]);
      child->stdIO->stdIn[1] = File::INVALID_HANDLE;
      EXPECT_EQ(child->Wait(TimeSpec::Infinite), ChildProcess::Finished);
      EXPECT_EQ(child->GetReturnCode(), 0);
    }
    // The winner removed its file on the way out, so the next round starts without a lock.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
  }
}

}  // namespace
}  // namespace util
}  // namespace ostrel
