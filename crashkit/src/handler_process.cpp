/*
 * Starts the crash handler executable, waits until it reports ready, and later ends and reaps it.
 * start arranges the descriptors, spawns the child, opens a pidfd for it and waits for one byte on
 * the readiness pipe. Once the child runs, a handler_process object owns it, so later failures in
 * start go through end too. end goes from mild to hard: it closes the life pipe, waits, sends
 * SIGTERM, waits, sends SIGKILL and reaps.
 */
#include "handler_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstring>

extern char** environ;

namespace crashkit {
namespace {

std::unique_ptr<handler_process> refuse(std::string* error, const std::string& reason) {
  if (error != nullptr) *error = reason;
  return nullptr;
}

// Pipe ends for this process are close-on-exec; the child gets its ends through dup2.
bool make_pipe(unique_fd& read_end, unique_fd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// A close-on-exec copy of fd numbered above the handler's descriptors, so that placing them there
// in the child never overwrites a source still to be placed.
unique_fd above_handler_fds(int fd) {
  return unique_fd(fcntl(fd, F_DUPFD_CLOEXEC, handler_process::ready_fd + 1));
}

// Waits up to timeout for fd to become readable (or hung up); true when it did.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd entry = {fd, POLLIN, 0};
  // The deadline is fixed, so a wait broken off by a signal resumes with the time left rather than
  // the full timeout. A negative rest is raised to 0 because poll takes a negative timeout as
  // "wait for ever".
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int ready = poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

class spawn_setup {
 public:
  spawn_setup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~spawn_setup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  spawn_setup(const spawn_setup&) = delete;
  spawn_setup& operator=(const spawn_setup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

}  // namespace

std::unique_ptr<handler_process> handler_process::start(const std::string& path, int crash_state_fd,
                                                        std::chrono::milliseconds ready_timeout,
                                                        bool quiet, std::string* error) {
  if (path.empty() || path.front() != '/') return refuse(error, "handler path is not absolute");
  unique_fd life_read, life_write, ready_read, ready_write;
  if (!make_pipe(life_read, life_write) || !make_pipe(ready_read, ready_write)) {
    return refuse(error, system_error("cannot make the handler's pipes"));
  }
  life_read = above_handler_fds(life_read.get());
  ready_write = above_handler_fds(ready_write.get());
  const unique_fd state = above_handler_fds(crash_state_fd);
  if (!life_read || !ready_write || !state) {
    return refuse(error, system_error("cannot place the handler's descriptors"));
  }

  spawn_setup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, life_read.get(), life_fd);
  posix_spawn_file_actions_adddup2(&setup.actions, state.get(), state_fd);
  posix_spawn_file_actions_adddup2(&setup.actions, ready_write.get(), ready_fd);
  if (quiet) {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Has to come after the dup2 steps: their sources are numbered 5 or higher and are closed here,
  // along with whatever else this process holds open from 5 up.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, ready_fd + 1);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A started program inherits blocked and ignored signals, so both are reset. Process group 0
  // makes the child the leader of a new group. Each of these attributes takes effect only through
  // its flag in the setflags call.
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = 0;
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  const int failed =
      posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv, environ);
  if (failed != 0) {
    // posix_spawn returns its error instead of setting errno, where the other failing calls leave
    // theirs before system_error is used.
    errno = failed;
    return refuse(error, system_error("cannot start the crash handler " + path));
  }
  // The child has not been waited for, so pid still names it even if it has already ended.
  unique_fd process(pidfd_open(pid, 0));
  std::unique_ptr<handler_process> handler(
      new handler_process(pid, std::move(process), std::move(life_write)));
  // Without a pidfd there is nothing to wait on, so end sends SIGTERM and SIGKILL one right after
  // the other through kill, then reaps.
  if (!handler->process_) {
    handler->end(std::chrono::milliseconds(0));
    return refuse(error, system_error("cannot watch the crash handler"));
  }

  // While this process held a writing end, a handler that died early would cause no end of file
  // and the wait would last the whole timeout.
  ready_write.reset();
  char ready = 0;
  // End of file makes the pipe readable too, so the read must really deliver a byte; its value is
  // not looked at.
  if (!wait_readable(ready_read.get(), ready_timeout) || ::read(ready_read.get(), &ready, 1) != 1) {
    handler->end(std::chrono::milliseconds(0));
    return refuse(error, "the crash handler did not report ready");
  }
  return handler;
}

handler_process::handler_process(pid_t pid, unique_fd process, unique_fd life)
    : pid_(pid), process_(std::move(process)), life_(std::move(life)) {}

// An owner that wants another grace period or the result calls end first; this call then finds
// pid_ 0 and returns at once.
handler_process::~handler_process() { end(std::chrono::milliseconds(1000)); }

bool handler_process::wait_for_exit(std::chrono::milliseconds timeout) const {
  return process_ && wait_readable(process_.get(), timeout);
}

bool handler_process::end(std::chrono::milliseconds grace) {
  if (pid_ == 0) return true;
  life_.reset();
  const bool left = wait_for_exit(grace);
  if (!left) {
    terminate(SIGTERM);
    if (!wait_for_exit(std::chrono::milliseconds(1000))) terminate(SIGKILL);
  }
  // Needed even when the handler left by itself, since an ended child stays a zombie until it is
  // waited for.
  reap();
  return left;
}

void handler_process::terminate(int signal_number) const {
  if (process_) {
    pidfd_send_signal(process_.get(), signal_number, nullptr, 0);
  } else {
    kill(pid_, signal_number);  // not reaped yet, so the id is still this child's
  }
}

void handler_process::reap() {
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Marks the handler as gone: after the wait the system may give the id to another process, which
  // must not be signalled.
  pid_ = 0;
  process_.reset();
}

}  // namespace crashkit
