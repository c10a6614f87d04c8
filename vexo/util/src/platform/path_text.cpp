/*
 * Rewrites path text to lower case, to backslashes, or to both, without touching the disk; the
 * path overloads convert to a string and forward to the string versions.
 */
#include "vexo/util/platform/path_text.h"

#include <algorithm>

namespace vexo::util::platform {

std::string to_lower_path(const std::string& path) {
  std::string lower = path;
  for (char& c : lower) {
    // Only ASCII letters change, so the bytes of a multi-byte UTF-8 character, all above 0x7F,
    // pass through intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string to_lower_path(const boost::filesystem::path& path) { return to_lower_path(path.string()); }

std::string to_lower_preferred_path(const std::string& path) { return to_lower_path(to_preferred_path(path)); }

std::string to_lower_preferred_path(const boost::filesystem::path& path) {
  return to_lower_preferred_path(path.string());
}

std::string to_preferred_path(const std::string& path) {
  std::string preferred = path;
  std::replace(preferred.begin(), preferred.end(), '/', '\\');
  return preferred;
}

}  // namespace vexo::util::platform
