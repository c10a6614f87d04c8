#pragma once
// Files to delete at the next restart of the machine (MoveFileExW with no target and
// MOVEFILE_DELAY_UNTIL_REBOOT). Nothing restarts this machine: the requests are kept, one path
// per line, in "<root>/winsys/pending_deletes" so they can be read back. Thread-safe and safe
// between processes (each request is one appended line).

#include <string>
#include <vector>

namespace winsys {

// False (with errno set) when the request cannot be recorded; a path with a line end is refused
// with EINVAL.
bool delete_file_at_restart(const std::string& path);

// The paths recorded so far, oldest first.
std::vector<std::string> pending_deletes();

}  // namespace winsys
