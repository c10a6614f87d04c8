#pragma once
// The machine's processes, as a process snapshot shows them: id, parent id and executable file
// name (the file name of /proc/<pid>/exe, or of the first command-line word when the link cannot
// be read; never the kernel's 15-character short name). Terminating a process sends it SIGTERM,
// which stands for the exit code 15 Windows would give it. Stateless: any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace winsys {

struct process_entry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string exe_file;  // "nimbra.exe"
};

// Every process, by increasing id. Processes that end while the list is made are left out.
std::vector<process_entry> process_snapshot();

// The full path of the process's executable; false with errno set when it cannot be read (no
// such process, or one of another user without the rights).
bool process_image_path(std::uint32_t pid, std::string& path);

// When the process started, in milliseconds since 1970 (UTC), to the system clock tick: its
// start after the machine's boot (/proc/<pid>/stat) plus the boot time (/proc/stat). False with
// errno set when it cannot be read (no such process).
bool process_creation_time(std::uint32_t pid, std::int64_t& milliseconds);

// Ends the process (SIGTERM, exit code 15). False with errno set when it does not exist or may
// not be ended by the caller.
bool terminate_process(std::uint32_t pid);

}  // namespace winsys
