#include "winsys/temp_path.h"

#include <cstdlib>

namespace winsys {

std::string get_temp_path() {
  const char* dir = std::getenv("TMPDIR");
  // A relative folder would move with the current folder: only an absolute one counts.
  std::string path = dir != nullptr && dir[0] == '/' ? dir : "/tmp";
  if (path.back() != '/') path += '/';
  return path;
}

}  // namespace winsys
