#pragma once
// Named mutexes that the calling process owns from their creation for as long as it runs (the
// handle is never closed), for single-instance checks. A name is held by one process at a time,
// machine-wide, until that process ends; a lock file under <root>/named_mutexes stands for it.
// Thread-safe.

#include <cstdint>
#include <string_view>

namespace winsys {

// ERROR_SUCCESS when the mutex was created and is now held; ERROR_ALREADY_EXISTS when a process
// (this one included) holds it already; ERROR_INVALID_NAME, or a file error otherwise.
std::uint32_t create_named_mutex(std::string_view name);

}  // namespace winsys
