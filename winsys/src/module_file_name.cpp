#include "winsys/module_file_name.h"

#include <errno.h>
#include <unistd.h>

#include <vector>

namespace winsys {

bool get_module_file_name(std::string& path) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return false;
    if (static_cast<std::size_t>(length) < buffer.size()) {
      path.assign(buffer.data(), static_cast<std::size_t>(length));
      return true;
    }
    // The link may have been cut short: try again with more room.
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace winsys
