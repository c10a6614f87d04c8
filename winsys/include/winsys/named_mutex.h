#pragma once
// Named mutexes that the calling process owns from their creation for as long as it runs (the
// handle is never closed), for single-instance checks. A name is held by one process at a time,
// machine-wide, until that process ends; a lock file under <root>/named_mutexes stands for it.
// Neither the folder nor the lock file is ever reached through a link; the folder is made 0755
// and the process's own lock file is kept 0600, whatever the umask. Thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

namespace winsys {

// ERROR_SUCCESS when the mutex was created and is now held; ERROR_ALREADY_EXISTS when a process
// (this one included) holds it already; ERROR_INVALID_NAME, or the file error that kept it from
// being made otherwise (a folder or a link where the lock file goes, a plain file or a link where
// the folder goes, a lock file the process may not open).
std::uint32_t create_named_mutex(std::string_view name);

// The lock file that stands for the name, for messages.
std::string named_mutex_file(std::string_view name);

}  // namespace winsys
