#pragma once
// The crash handler process the kit starts: its executable gets the life pipe on standard input
// (end of file: this process ended or let it go), the shared crash state on descriptor 3 and a
// readiness pipe on descriptor 4, and nothing else; it runs in a process group of its own so that
// signals aimed at this process's group leave it alone. One thread uses an object at a time; the
// destructor ends the handler as end() does.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "crashkit/private_files.h"

namespace crashkit {

class handler_process {
 public:
  // Descriptors the handler finds its inputs on.
  static constexpr int life_fd = 0;
  static constexpr int state_fd = 3;
  static constexpr int ready_fd = 4;

  // Starts the executable at path (absolute) and waits up to ready_timeout for it to report
  // ready. Null, with the reason in *error, when it does not start or report; then nothing is
  // left running. quiet sends its output to /dev/null.
  static std::unique_ptr<handler_process> start(const std::string& path, int crash_state_fd,
                                                std::chrono::milliseconds ready_timeout, bool quiet,
                                                std::string* error);
  ~handler_process();
  handler_process(const handler_process&) = delete;
  handler_process& operator=(const handler_process&) = delete;

  pid_t pid() const { return pid_; }
  // Lets it go (closes the life pipe) and waits up to grace for it to leave, then terminates it
  // (SIGTERM, and SIGKILL a second later); either way it is reaped. True when it left by itself.
  // Later calls do nothing and return true.
  bool end(std::chrono::milliseconds grace);

 private:
  handler_process(pid_t pid, unique_fd process, unique_fd life);
  // Waits up to timeout for the process to end; true when it did.
  bool wait_for_exit(std::chrono::milliseconds timeout) const;
  void terminate(int signal_number) const;
  void reap();

  pid_t pid_;
  unique_fd process_;  // pidfd
  unique_fd life_;     // the life pipe's writing end
};

}  // namespace crashkit
