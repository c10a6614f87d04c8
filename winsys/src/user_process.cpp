/*
 * Looks up accounts and starts programs under them. A token is filled from the account database by
 * name, by effective user id or through a session's user name. To start a program, the caller
 * forks a middle process, which opens a new session, forks the program's process and exits; that
 * last process sets up its descriptors, identity and folder and then execs. Both children report
 * through one pipe, which the caller reads to its end to learn the process id or the error.
 */
#include "winsys/user_process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "winsys/console_session.h"
#include "winsys/errors.h"
#include "winsys/machine_root.h"
#include "winsys/unicode.h"

namespace winsys {
namespace {

// What the starting processes tell the caller through the pipe.
struct report {
  char kind;  // 'p': the program's process id; 'e': errno of the step that failed
  std::int32_t value;
};

void send(int fd, char kind, std::int32_t value) {
  // Small enough for the pipe to take in one piece, so reports from the two processes cannot mix.
  const report r{kind, value};
  (void)!::write(fd, &r, sizeof r);
}

// The pointers lead into the strings themselves, so the texts must outlive the list and stay
// unchanged. The closing null is what execve needs to find the end.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (std::string& text : texts) list.push_back(&text[0]);
  list.push_back(nullptr);
  return list;
}

// In the new process: only async-signal-safe calls from here on.
[[noreturn]] void become_program(int report_fd, const user_token& token, bool change_identity,
                                 const std::vector<gid_t>& groups, const char* path, const char* folder,
                                 char* const* argv, char* const* envp) {
  // A blocked signal stays blocked across exec, so the mask inherited from the caller is cleared.
  sigset_t all;
  ::sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  // The user id goes last: once root is given up, the groups can no longer be set.
  if (change_identity && (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(token.gid) != 0 ||
                          ::setuid(token.uid) != 0)) {
    send(report_fd, 'e', errno);
    ::_exit(127);
  }
  // Entered after the change of identity, so the user's own rights decide whether the folder can
  // be used.
  if (*folder != '\0' && ::chdir(folder) != 0) {
    send(report_fd, 'e', errno);
    ::_exit(127);
  }
  ::execve(path, argv, envp);
  // Reached only when execve fails. On success the pipe closes on exec and nothing is sent.
  send(report_fd, 'e', errno);
  ::_exit(127);
}

// The token of the account that `lookup` (getpwnam_r or getpwuid_r with its key bound) finds.
template <typename Lookup>
std::uint32_t token_from(Lookup lookup, user_token& token) {
  token = user_token{};
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
  // A lookup without an error that finds nothing means there is no such account.
  if (found == nullptr) return error == 0 ? static_cast<std::uint32_t>(ERROR_NOT_FOUND) : error_from_errno(error);
  token = user_token{entry.pw_name, entry.pw_uid, entry.pw_gid, entry.pw_dir, entry.pw_shell,
                     default_privileges(entry.pw_uid)};
  return ERROR_SUCCESS;
}

}  // namespace

std::uint32_t user_token_by_name(const std::string& user, user_token& token) {
  return token_from([&user](passwd* entry, char* buffer, std::size_t size,
                            passwd** found) { return ::getpwnam_r(user.c_str(), entry, buffer, size, found); },
                    token);
}

// Goes by the effective user id, the same one create_process_as_user compares with the token.
std::uint32_t open_process_token(user_token& token) {
  return token_from([](passwd* entry, char* buffer, std::size_t size,
                       passwd** found) { return ::getpwuid_r(::geteuid(), entry, buffer, size, found); },
                    token);
}

std::uint32_t query_user_token(std::uint32_t session_id, user_token& token) {
  token = user_token{};
  std::u16string user;
  if (const std::uint32_t code = query_session_user_name(session_id, user); code != ERROR_SUCCESS) return code;
  return user_token_by_name(utf16_to_utf8(user), token);
}

// Built from the token instead of copied from the caller, whose variables belong to another user.
// Only the machine root is passed on, so that the program works on the same one.
std::vector<std::string> user_environment(const user_token& token) {
  std::vector<std::string> environment{"HOME=" + token.home, "USER=" + token.user, "LOGNAME=" + token.user,
                                       "SHELL=" + token.shell,
                                       "PATH=/usr/local/bin:/usr/bin:/bin"};
  if (const char* root = std::getenv("NIMBRA_MACHINE_ROOT"); root != nullptr && *root != '\0') {
    environment.push_back(std::string("NIMBRA_MACHINE_ROOT=") + root);
  }
  return environment;
}

std::vector<std::string> process_token_group_sids() {
  std::vector<std::string> groups;
  // This device opens only for a process that has a controlling terminal, which is taken as the
  // sign of an interactive one.
  const int terminal = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (terminal >= 0) {
    ::close(terminal);
    groups.push_back("S-1-5-4");
  }
  const char* invocation = std::getenv("INVOCATION_ID");
  // Being a child of process 1 or having the variable systemd sets for its units marks a service.
  if (::getppid() == 1 || (invocation != nullptr && *invocation != '\0')) groups.push_back("S-1-5-6");
  return groups;
}

std::uint32_t create_process_as_user(const user_token& token, const std::string& executable,
                                     const std::vector<std::string>& arguments,
                                     const std::string& working_folder,
                                     const std::vector<std::string>& environment, std::uint32_t& process_id) {
  process_id = 0;
  const bool change_identity = ::geteuid() != token.uid;
  // Only root may take on another identity; a caller that already runs as the user needs no
  // change.
  if (change_identity && ::geteuid() != 0) return ERROR_PRIVILEGE_NOT_HELD;
  std::string path = native_path(executable);
  if (path.empty() || path.front() != '/') return ERROR_INVALID_PARAMETER;
  const std::string folder = working_folder.empty() ? std::string() : native_path(working_folder);

  // Fetched before the fork, because getgrouplist is not async-signal-safe. When 64 places are too
  // few, the call puts the needed number into count and a second try uses it.
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  if (::getgrouplist(token.user.c_str(), token.gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(token.user.c_str(), token.gid, groups.data(), &count) < 0) return ERROR_NOT_FOUND;
  }
  groups.resize(static_cast<std::size_t>(count));

  // By convention the program's own path comes first, so the caller's arguments start at index 1.
  std::vector<std::string> argv_texts{path};
  argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env_texts = environment;
  const std::vector<char*> argv = pointers(argv_texts);
  const std::vector<char*> envp = pointers(env_texts);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return last_error();
  const pid_t middle = ::fork();
  if (middle < 0) {
    const std::uint32_t code = last_error();
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return code;
  }
  if (middle == 0) {
    // The middle process gives the program a session of its own and leaves it to init, so
    // nobody has to wait for it.
    ::close(pipe_fds[0]);
    ::setsid();
    const pid_t program = ::fork();
    if (program == 0) {
      become_program(pipe_fds[1], token, change_identity, groups, path.c_str(), folder.c_str(), argv.data(),
                     envp.data());
    }
    if (program < 0) send(pipe_fds[1], 'e', errno);
    else send(pipe_fds[1], 'p', program);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  int status = 0;
  // The middle process exits right after its fork, so this wait is short and leaves no zombie.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  std::uint32_t code = ERROR_SUCCESS;
  report r{};
  // Ends when the last write end closes, that is once the program has been executed or has exited.
  // The process id and an error may both arrive, in either order, so neither ends the loop.
  for (;;) {
    const ssize_t got = ::read(pipe_fds[0], &r, sizeof r);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == 'p') process_id = static_cast<std::uint32_t>(r.value);
    if (r.kind == 'e') code = error_from_errno(r.value);
  }
  ::close(pipe_fds[0]);
  // The fork may have worked and a later step failed; the id then belongs to a process that is
  // ending and is withheld.
  if (code != ERROR_SUCCESS) process_id = 0;
  else if (process_id == 0) code = ERROR_INTERNAL_ERROR;
  return code;
}

}  // namespace winsys
