#pragma once
// The space of the volume that holds a path, as GetDiskFreeSpaceEx gives it: the bytes free to
// the caller and the volume's size, read from the file system. The machine root may describe the
// volume of its drives in "<root>/disk_space.json", an object with "size" and "free" (whole bytes,
// each optional): for a path under the root the answers are then no larger than those, so a test
// or a person can give the service a small or a nearly full disk. The stated free space is a
// ceiling, not a count: it does not fall as files are written. Reads the file on every call; no
// state, any thread.

#include <cstdint>
#include <string>

namespace winsys {

struct disk_space {
  std::uint64_t available = 0;  // bytes the caller may still write
  std::uint64_t size = 0;       // bytes of the whole volume
};

// False on failure with errno set: the file system's error for the path, or EBADMSG for a
// "disk_space.json" that is not such an object (a misspelt member is refused too).
bool get_disk_free_space(const std::string& path, disk_space& space);

}  // namespace winsys
