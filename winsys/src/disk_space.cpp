/*
 * Reports a volume's size and free bytes from statvfs and, for paths under the machine root,
 * lowers them to what disk_space.json there states. The stated figures can only shrink the answer,
 * never raise it above the real volume.
 */
#include "winsys/disk_space.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "machine_files.h"
#include "winsys/machine_root.h"

namespace winsys {
namespace {

// What the machine root says of its volume; false (EBADMSG) for a description it cannot take.
bool stated_space(disk_space& stated) {
  std::string text;
  // Without the file, stated keeps the real figures the caller put in, so the limits change
  // nothing.
  if (!read_file(machine_root() + "/disk_space.json", text)) return errno == ENOENT;
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  bool valid = document.is_object();
  if (valid) {
    for (const auto& [key, value] : document.items()) {
      if ((key != "size" && key != "free") || !value.is_number_unsigned()) {
        valid = false;
        break;
      }
      (key == "size" ? stated.size : stated.available) = value.get<std::uint64_t>();
    }
  }
  if (!valid) errno = EBADMSG;
  return valid;
}

bool under_machine_root(const std::string& path) {
  const std::string root = machine_root();
  // The next character must be a slash, so with root /m the path /m2 is outside.
  return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/');
}

}  // namespace

bool get_disk_free_space(const std::string& path, disk_space& space) {
  struct statvfs volume {};
  if (::statvfs(path.c_str(), &volume) != 0) return false;
  space.available = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
  space.size = static_cast<std::uint64_t>(volume.f_blocks) * volume.f_frsize;
  if (!under_machine_root(path)) return true;
  disk_space stated{space.available, space.size};
  if (!stated_space(stated)) return false;
  space.size = std::min(space.size, stated.size);
  // Capped by the size as well: 40 free of 100 with a stated size of 30 gives 30 free of 30.
  space.available = std::min({space.available, stated.available, space.size});
  return true;
}

}  // namespace winsys
