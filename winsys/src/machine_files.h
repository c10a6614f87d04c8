#pragma once
// File steps that the stand-ins share for their state under the machine root: folders made
// with their parents (winsys/file_modes.h), files made once by whichever process comes first,
// and files replaced whole. Private to the library; no state, any thread. Every function returns
// false with errno set on failure.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "winsys/file_lock.h"
#include "winsys/file_modes.h"

namespace winsys {

// Reads the whole file into `bytes`.
bool read_file(const std::string& path, std::string& bytes);

// Reads an open file from where it stands to its end into `bytes`. A /proc file of a process
// that has ended since it was opened fails here (ESRCH).
bool read_all(int fd, std::string& bytes);

// Makes the file with exactly `bytes` and `mode` unless it exists: the bytes are written and
// synced under a temporary name and linked into place, so a reader sees nothing or all of
// them, and of racing makers the first one wins. True also when the file existed already.
bool create_file_once(const std::string& path, std::string_view bytes, mode_t mode);

// Replaces the file with `bytes` and `mode`: written and synced under a temporary name in the
// same folder, then renamed over it, so a reader sees the old or the new content whole.
bool replace_file(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace winsys
