#pragma once
// Test helpers that run other processes: a command fixed by the test (its standard output), and a
// function in a forked child (its exit code).

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace winsys_test {

// Standard output of a command fixed by the test; empty when it does not exit with 0.
inline std::string run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : std::string();
}

// Runs `child` (returning an int) in a forked process and gives its exit code; -1 when it did
// not exit normally.
template <typename Child>
int in_child(Child child) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace winsys_test
