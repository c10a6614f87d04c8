#include "ostrel/util/ChildProcess.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "ChildReaper.h"
#include "FileSystem.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/LoggerMgr.h"
#include "ostrel/util/WindowsUtils.h"
#include "winsys/errors.h"

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

namespace ostrel {
namespace util {
namespace {

// The parent's variables a child sees when it is given none: what programs need to run and
// read text, and where the machine root lies (the service's own programs map drive paths the
// same way), never the service's own settings or secrets.
const char* const inheritedVariables[] = {
    "PATH", "HOME", "LANG", "LC_ALL", "TZ", "TMPDIR", "NIMBRA_MACHINE_ROOT", "XDG_DATA_HOME"};

// Arguments and environment entries reach the system whole and as valid UTF-8.
void CheckText(const std::string& text) {
  detail::CheckSystemText(text, winsys::ERROR_INVALID_PARAMETER);
}

void CloseHandle(File::Handle& handle) noexcept {
  if (handle != File::INVALID_HANDLE) {
    ::close(handle);
    handle = File::INVALID_HANDLE;
  }
}

void ClosePipes(ChildProcess::StdIO& stdIO) noexcept {
  for (File::Handle* pipe : {stdIO.stdIn, stdIO.stdOut, stdIO.stdErr}) {
    CloseHandle(pipe[0]);
    CloseHandle(pipe[1]);
  }
}

// One argument as the C run-time's command-line parser reads it back.
void AppendQuoted(std::string& line, const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += argument;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; elsewhere they are literal.
    line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

// Owns the spawn attributes and file actions for one posix_spawn call.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // A failed setup call returns its error number, which is thrown as the system's code.
  static void Check(int result) {
    if (result != 0) OSTREL_UTIL_THROW_ERROR_CODE(winsys::error_from_errno(result));
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// The limit of a wait in milliseconds as the system wait gets it (low 32 bits, all ones for
// none), as poll's argument: -1 for none.
int PollTimeout(const TimeSpec& timeSpec) {
  const ui32 milliseconds = static_cast<ui32>(timeSpec.ToMilliseconds());
  if (milliseconds == 0xFFFFFFFFu) return -1;
  return static_cast<int>(std::min<ui32>(milliseconds, INT_MAX));
}

i64 MonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<i64>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

ChildProcess::StdIO::StdIO(ui32 hookStdIO_) : hookStdIO(hookStdIO_) {
  File::Handle* const pipes[] = {stdIn, stdOut, stdErr};
  const ui32 flags[] = {HookStdIn, HookStdOut, HookStdErr};
  for (int i = 0; i < 3; ++i) {
    // Both ends are closed on exec; the child gets its end by duplication onto 0-2.
    if ((hookStdIO & flags[i]) != 0 && CreateOverlappedPipe(pipes[i]) != 0) {
      const OSTREL_UTIL_ERROR_CODE code = OSTREL_UTIL_OS_ERROR_CODE;
      ClosePipes(*this);
      OSTREL_UTIL_THROW_ERROR_CODE(code);
    }
  }
}

ChildProcess::StdIO::~StdIO() { ClosePipes(*this); }

void ChildProcess::StdIO::CloseChildEnds() {
  CloseHandle(stdIn[0]);
  CloseHandle(stdOut[1]);
  CloseHandle(stdErr[1]);
}

// ---------------------------------------------------------------------------------------------

class ChildProcess::ExecJob : public RunLoop::Job {
 public:
  ExecJob(ChildProcess& child_, ChildStatus& status_)
      : child(child_), status(status_) {}

  void Execute(const std::atomic<bool>& done) override {
    if (IsStopRequested(done)) return;
    try {
      status = child.Exec(TimeSpec::Infinite);
    }
    OSTREL_UTIL_CATCH_AND_LOG
  }

 private:
  ChildProcess& child;
  ChildStatus& status;
};

class ChildProcess::SpawnJob : public RunLoop::Job {
 public:
  SpawnJob(ChildProcess& child_, bool detached_)
      : child(child_), detached(detached_) {}

  void Execute(const std::atomic<bool>& done) override {
    if (IsStopRequested(done)) return;
    try {
      child.Spawn(detached);
    }
    OSTREL_UTIL_CATCH_AND_LOG
  }

 private:
  ChildProcess& child;
  const bool detached;
};

// ---------------------------------------------------------------------------------------------

ChildProcess::ChildProcess(const std::string& path_, ui32 hookStdIO_)
    : path(path_), hookStdIO(hookStdIO_) {}

ChildProcess::~ChildProcess() { CloseProcess(); }

void ChildProcess::AddArgument(const std::string& argument) {
  if (!argument.empty()) arguments.push_back(argument);
}

void ChildProcess::AddEnvironmentVariable(const std::string& variable) {
  if (!variable.empty()) environment.push_back(variable);
}

std::string ChildProcess::BuildCommandLine() const {
  std::string line = "\"" + path + "\"";
  for (const std::string& argument : arguments) {
    line += ' ';
    AppendQuoted(line, argument);
  }
  return line;
}

ui32 ChildProcess::Spawn(bool detached) {
  if (path.empty()) return 0xFFFFFFFFu;
  // Drive paths lie under the machine root, as for every file operation. Only a program named
  // by absolute path runs: never one found through the search path or the current folder.
  const std::string program = detail::SystemPath(path);
  if (program[0] != '/') {
    OSTREL_UTIL_THROW_ERROR_CODE_AND_MESSAGE(winsys::ERROR_INVALID_PARAMETER, " (%s)",
                                             path.c_str());
  }
  const std::string folder = detail::SystemPath(startDirectory);
  for (const std::string& argument : arguments) CheckText(argument);
  for (const std::string& variable : environment) CheckText(variable);

  commandLine = BuildCommandLine();
  environmentBlock.clear();
  for (const std::string& variable : environment) {
    environmentBlock += variable;
    environmentBlock += '\0';
  }
  if (!environmentBlock.empty()) environmentBlock += '\0';

  if (hookStdIO != 0) stdIO.reset(new StdIO(hookStdIO));
  CloseProcess();

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> inherited;
  std::vector<char*> envp;
  if (environment.empty()) {
    for (const char* name : inheritedVariables) {
      if (const char* value = std::getenv(name)) inherited.push_back(std::string(name) + "=" + value);
    }
    for (const std::string& variable : inherited) envp.push_back(const_cast<char*>(variable.c_str()));
  } else {
    for (const std::string& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
  }
  envp.push_back(nullptr);

  pid_t pid = -1;
  int result = 0;
  {
    SpawnSetup setup;
    const File::Handle childEnds[] = {stdIO ? stdIO->stdIn[0] : File::INVALID_HANDLE,
                                      stdIO ? stdIO->stdOut[1] : File::INVALID_HANDLE,
                                      stdIO ? stdIO->stdErr[1] : File::INVALID_HANDLE};
    for (int fd = 0; fd < 3; ++fd) {
      if (childEnds[fd] != File::INVALID_HANDLE) {
        SpawnSetup::Check(posix_spawn_file_actions_adddup2(&setup.actions, childEnds[fd], fd));
      } else if (hookStdIO != 0 || detached) {
        // A stream without a pipe has nothing behind it.
        SpawnSetup::Check(posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null",
                                                           fd == 0 ? O_RDONLY : O_WRONLY, 0));
      }
    }
    // The child gets its standard streams and no other descriptor of the parent.
    SpawnSetup::Check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));
    if (!folder.empty()) {
      SpawnSetup::Check(posix_spawn_file_actions_addchdir_np(&setup.actions, folder.c_str()));
    }
    // A clean signal state: nothing blocked or ignored because the parent had it so.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    SpawnSetup::Check(posix_spawnattr_setsigmask(&setup.attributes, &none));
    SpawnSetup::Check(posix_spawnattr_setsigdefault(&setup.attributes, &all));
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (detached) flags |= POSIX_SPAWN_SETSID;
    SpawnSetup::Check(posix_spawnattr_setflags(&setup.attributes, flags));

    result = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                         envp.data());
  }
  // The child holds its ends now; ours would keep the pipes from ever reporting their end.
  if (stdIO) stdIO->CloseChildEnds();
  if (result != 0) {
    OSTREL_UTIL_THROW_ERROR_CODE_AND_MESSAGE(winsys::error_from_errno(result), " (%s)",
                                             path.c_str());
  }

  const int pidfd = pidfd_open(pid, 0);
  if (pidfd < 0) {
    // Without a descriptor the child could be neither waited for nor killed safely.
    const OSTREL_UTIL_ERROR_CODE code = OSTREL_UTIL_OS_ERROR_CODE;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    OSTREL_UTIL_THROW_ERROR_CODE(code);
  }
  processInformation.process = pidfd;
  processInformation.processId = static_cast<ui32>(pid);
  return processInformation.processId;
}

ChildProcess::ChildStatus ChildProcess::Wait(const TimeSpec& timeSpec) {
  if (processInformation.process == File::INVALID_HANDLE) return Failed;
  if (exited) return Finished;
  const int timeout = PollTimeout(timeSpec);
  const i64 deadline = MonotonicMilliseconds() + timeout;
  for (;;) {
    int left = timeout;
    if (timeout > 0) left = static_cast<int>(std::max<i64>(0, deadline - MonotonicMilliseconds()));
    pollfd entry{processInformation.process, POLLIN, 0};
    const int ready = ::poll(&entry, 1, left);
    if (ready > 0) return Finished;
    if (ready == 0) return TimedOut;
    if (errno != EINTR) return Failed;
  }
}

ChildProcess::ChildStatus ChildProcess::Exec(const TimeSpec& timeSpec) {
  if (Spawn(false) == 0xFFFFFFFFu) return Failed;
  return Wait(timeSpec);
}

bool ChildProcess::Reap(int& error) noexcept {
  error = 0;
  if (exited) return true;
  siginfo_t info{};
  if (waitid(P_PIDFD, static_cast<id_t>(processInformation.process), &info,
             WEXITED | WNOHANG) != 0) {
    error = errno;
    return false;
  }
  if (info.si_pid == 0) return false;
  exited = true;
  if (info.si_code == CLD_EXITED) {
    exitCode = info.si_status;
  } else {
    killed = true;
    exitCode = KILLED_EXIT_BASE + info.si_status;
  }
  return true;
}

i32 ChildProcess::GetReturnCode() {
  if (processInformation.process == File::INVALID_HANDLE) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_HANDLE);
  }
  int error = 0;
  if (Reap(error)) return exitCode;
  if (error != 0) OSTREL_UTIL_THROW_ERROR_CODE(winsys::error_from_errno(error));
  return STILL_ACTIVE;
}

void ChildProcess::Kill() {
  if (processInformation.process == File::INVALID_HANDLE) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_HANDLE);
  }
  if (exited) return;
  if (pidfd_send_signal(processInformation.process, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    OSTREL_UTIL_THROW_ERROR_CODE(OSTREL_UTIL_OS_ERROR_CODE);
  }
}

void ChildProcess::CloseProcess() noexcept {
  if (processInformation.process != File::INVALID_HANDLE) {
    // An ended child is collected at once; one still running goes to the reaper, which collects
    // it when it ends. Either way it leaves no zombie behind, and nobody waits for it here.
    int error = 0;
    if (Reap(error) || error != 0) {
      CloseHandle(processInformation.process);
    } else {
      try {
        ChildReaper::Adopt(processInformation.process);
      }
      OSTREL_UTIL_CATCH_AND_LOG
    }
  }
  processInformation = ProcessInformation();
  exited = false;
  killed = false;
  exitCode = STILL_ACTIVE;
}

RunLoop::Job::SharedPtr ChildProcess::CreateExecJob(ChildStatus& status) {
  return RunLoop::Job::SharedPtr(new ExecJob(*this, status));
}

RunLoop::Job::SharedPtr ChildProcess::CreateSpawnJob(bool detached) {
  return RunLoop::Job::SharedPtr(new SpawnJob(*this, detached));
}

Buffer ChildProcess::CollectOutput(File::Handle handle, std::size_t chunkSize, bool waitForChild,
                                   const TimeSpec& timeSpec) {
  if (chunkSize == 0) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  Buffer buffer(LittleEndian, chunkSize);
  TenantFile file(LittleEndian, handle);
  for (;;) {
    if (buffer.GetFreeCount() == 0) {
      buffer.Resize(buffer.GetUnreadCount() + chunkSize, &DefaultAllocator::Instance());
    }
    const std::size_t count = file.Read(buffer.data + buffer.writeOffset, buffer.GetFreeCount());
    if (count == 0) break;
    buffer.AdvanceWriteOffset(count);
  }
  if (waitForChild) Wait(timeSpec);
  return buffer;
}

// ---------------------------------------------------------------------------------------------

std::string GetProcessPath(ui32 processId) {
  const std::string link = "/proc/" + std::to_string(processId) + "/exe";
  char target[PATH_MAX];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  if (length < 0) {
    // As the system reports a process id that names no process.
    const OSTREL_UTIL_ERROR_CODE code =
        errno == ENOENT ? static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::ERROR_INVALID_PARAMETER)
                        : OSTREL_UTIL_OS_ERROR_CODE;
    OSTREL_UTIL_THROW_ERROR_CODE(code);
  }
  if (static_cast<std::size_t>(length) == sizeof target) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INSUFFICIENT_BUFFER);
  }
  std::string result(target, static_cast<std::size_t>(length));
  CheckText(result);
  return result;
}

// ---------------------------------------------------------------------------------------------

LockFile::LockFile(const std::string& path_) : path(path_) {
  if (path.empty()) return;
  // Created only when nothing lies there, never through a link (CREATE_NEW): the test and the
  // creation are one step, so of two processes starting at once exactly one gets the lock.
  File file(LittleEndian);
  try {
    file.Open(path, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  } catch (const Exception& exception) {
    if (exception.errorCode == static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::ERROR_ALREADY_EXISTS)) {
      OSTREL_UTIL_THROW_MESSAGE("Lock file (%s) found.\n", path.c_str());
    }
    throw;
  }
  try {
    id = file.GetId();
  } catch (const Exception&) {
    // A file whose identity is unknown could never be removed safely: it goes now.
    ::unlink(detail::SystemPath(path).c_str());
    throw;
  }
  created = true;
}

LockFile::~LockFile() {
  if (!created) return;
  try {
    const std::string systemPath = detail::SystemPath(path);
    struct stat status {};
    if (::lstat(systemPath.c_str(), &status) != 0) {
      if (errno == ENOENT) return;
      OSTREL_UTIL_THROW_ERROR_CODE_AND_MESSAGE(OSTREL_UTIL_OS_ERROR_CODE, " (%s)", path.c_str());
    }
    // Whatever took the file's place since is someone else's.
    if (!S_ISREG(status.st_mode) || detail::FileId(status.st_dev, status.st_ino) != id) {
      OSTREL_UTIL_THROW_MESSAGE("Lock file (%s) was replaced; left in place.", path.c_str());
    }
    if (::unlink(systemPath.c_str()) != 0 && errno != ENOENT) {
      OSTREL_UTIL_THROW_ERROR_CODE_AND_MESSAGE(OSTREL_UTIL_OS_ERROR_CODE, " (%s)", path.c_str());
    }
  }
  OSTREL_UTIL_CATCH_AND_LOG
}

}  // namespace util
}  // namespace ostrel
