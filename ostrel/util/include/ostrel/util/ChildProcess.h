#pragma once
// ChildProcess starts a program by absolute path from an argument vector (no shell), with only
// the environment it is given and, optionally, pipes on its standard streams; the caller then
// waits for it, reads its exit code or kills it. The child gets descriptors 0-2 and nothing
// else. A ChildProcess is used by one thread at a time (its jobs run it on a run loop's worker;
// the caller keeps away meanwhile). Failures throw Exception with the system's code.
// LockFile is a marker file that exists while its owner lives; GetProcessPath names the
// executable of a process.

#include <memory>
#include <string>
#include <vector>

#include "ostrel/util/Buffer.h"
#include "ostrel/util/File.h"
#include "ostrel/util/RunLoop.h"
#include "ostrel/util/TimeSpec.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

class ChildProcess {
 public:
  // Which standard streams get pipes.
  enum : ui32 {
    HookStdIn = 1,
    HookStdOut = 2,
    HookStdErr = 4,
  };
  enum ChildStatus : i32 {
    Finished = 0,
    TimedOut = 1,
    Failed = -1,
  };
  // GetReturnCode of a child that still runs.
  static constexpr i32 STILL_ACTIVE = 259;
  // GetReturnCode of a child ended by signal N is KILLED_EXIT_BASE + N, never 0.
  static constexpr i32 KILLED_EXIT_BASE = 128;

  // The pipes of one Spawn: element 0 of a pair reads, element 1 writes. Only the parent's ends
  // stay open after the Spawn (input's writing end, output's and error's reading ends); the
  // rest are INVALID_HANDLE. The destructor closes what is open.
  struct StdIO {
    explicit StdIO(ui32 hookStdIO_);
    ~StdIO();
    StdIO(const StdIO&) = delete;
    StdIO& operator=(const StdIO&) = delete;

    // Closes the ends the child got.
    void CloseChildEnds();

    const ui32 hookStdIO;
    File::Handle stdIn[2] = {File::INVALID_HANDLE, File::INVALID_HANDLE};
    File::Handle stdOut[2] = {File::INVALID_HANDLE, File::INVALID_HANDLE};
    File::Handle stdErr[2] = {File::INVALID_HANDLE, File::INVALID_HANDLE};
  };

  // The child of the last successful Spawn: a process descriptor (pidfd) and the process id.
  struct ProcessInformation {
    File::Handle process = File::INVALID_HANDLE;
    ui32 processId = 0xFFFFFFFFu;
  };

  // Starts nothing. path must be absolute by the time of Spawn; a drive path ("C:\x") lies
  // under the machine root, as do drive paths in startDirectory.
  explicit ChildProcess(const std::string& path_, ui32 hookStdIO_ = 0);
  // Closes the process descriptor and the pipes; neither waits for nor kills the child. A child
  // that has ended is reaped here; one still running is reaped by a process-wide thread once it
  // ends, so none is left a zombie.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Each argument reaches the child whole, as one element of its argument vector; empty ones
  // are not stored.
  void AddArgument(const std::string& argument);
  // NAME=value; empty entries are not stored.
  void AddEnvironmentVariable(const std::string& variable);

  // The command line for reports: path and arguments in double quotes where they need them,
  // by the C run-time's rules, so that it reads back as the same vector.
  std::string BuildCommandLine() const;

  // Starts the child and returns its process id; 0xFFFFFFFF, doing nothing, for an empty path.
  // The child's argv[0] is the program's Linux path. 87 for a path that is not absolute once
  // mapped, or an argument or entry with a zero character; 123 for a path or start folder with
  // one; 1113 for text that is not UTF-8. With environment entries the child sees exactly
  // those; without, only the parent's PATH, HOME, LANG, LC_ALL, TZ, TMPDIR,
  // NIMBRA_MACHINE_ROOT and XDG_DATA_HOME. detached starts it in a session of its own with
  // /dev/null on the streams that have no pipe. A previous child is let go as by the
  // destructor.
  ui32 Spawn(bool detached);
  // Finished once the child ended, TimedOut when the limit passed first, Failed when there is
  // no child or the wait fails. Never throws.
  ChildStatus Wait(const TimeSpec& timeSpec);
  // Spawn (false), then Wait; Failed when Spawn did nothing.
  ChildStatus Exec(const TimeSpec& timeSpec);
  // The exit code; STILL_ACTIVE while the child runs; KILLED_EXIT_BASE + signal for a child
  // ended by a signal. 6 when there is no child.
  i32 GetReturnCode();
  // True once the child is known to have been ended by a signal (Kill among them).
  bool WasKilled() const { return killed; }
  // Sends SIGKILL; nothing when the child has already ended. 6 when there is no child.
  void Kill();

  // A job that runs Exec without a time limit and writes the result into status; a job that
  // runs Spawn (detached). Both keep plain pointers: this object and status must outlive them.
  RunLoop::Job::SharedPtr CreateExecJob(ChildStatus& status);
  RunLoop::Job::SharedPtr CreateSpawnJob(bool detached);

  // Reads handle until the end of its data in pieces of chunkSize; then, with waitForChild,
  // waits for the child up to timeSpec. 87 for a chunkSize of 0.
  Buffer CollectOutput(File::Handle handle, std::size_t chunkSize, bool waitForChild,
                       const TimeSpec& timeSpec);

  const std::string path;
  const ui32 hookStdIO;
  std::string startDirectory;  // empty: the parent's
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::string commandLine;       // built by Spawn
  std::string environmentBlock;  // built by Spawn: entries each ended by a zero, then a zero
  ProcessInformation processInformation;
  std::unique_ptr<StdIO> stdIO;  // the pipes of the last hooked Spawn

 private:
  class ExecJob;
  class SpawnJob;

  // Collects the exit status when the child has ended: true then; false while it runs or when
  // the wait fails, error then holding its errno.
  bool Reap(int& error) noexcept;
  // Lets go of the current child: reaps it when it has ended, else hands its descriptor to the
  // reaper.
  void CloseProcess() noexcept;

  bool exited = false;
  bool killed = false;
  i32 exitCode = STILL_ACTIVE;
};

// The path of the executable that process processId runs. 87 when there is no such process.
std::string GetProcessPath(ui32 processId);

// A marker file that exists while this object lives; a drive path lies under the machine root.
// The file is created atomically, never through a link, with mode 0644; the destructor removes
// it only while it is still the file this object created. Any thread; one owner.
class LockFile {
 public:
  // Empty path: nothing. A path where anything already lies throws -1 "Lock file (%s) found.\n";
  // other failures throw the system's code with the path.
  explicit LockFile(const std::string& path_);
  // Removes the file; a failure is logged, never thrown.
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  const std::string path;

 private:
  bool created = false;
  GUID id;  // File::GetId of the file created
};

}  // namespace util
}  // namespace ostrel
