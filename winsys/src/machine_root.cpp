/*
 * Finds the directory that stands for the machine and maps Windows paths into it. The root is read
 * from the environment on every call, so a changed variable takes effect at once. native_path
 * places a drive path below the root under its drive letter; a path without a drive only has its
 * backslashes turned.
 */
#include "winsys/machine_root.h"

#include <cctype>
#include <cstdlib>
#include <vector>

namespace winsys {
namespace {

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// A lone "/" is kept, as stripping it would leave an empty path.
void strip_trailing_slashes(std::string& path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::string machine_root() {
  std::string root = env_or_empty("NIMBRA_MACHINE_ROOT");
  if (root.empty()) {
    std::string data = env_or_empty("XDG_DATA_HOME");
    if (data.empty()) data = env_or_empty("HOME") + "/.local/share";
    root = data + "/nimbra/machine";
  }
  strip_trailing_slashes(root);
  return root;
}

bool has_drive(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
}

// For example, c:\Users\.\ann\..\bob becomes <root>/C/Users/bob; only the drive letter changes
// case.
std::string native_path(std::string_view windows_path) {
  if (!has_drive(windows_path)) {
    std::string converted(windows_path);
    for (char& c : converted) {
      if (c == '\\') c = '/';
    }
    return converted;
  }

  std::vector<std::string_view> parts;
  std::string_view rest = windows_path.substr(2);
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    std::string_view part = rest.substr(0, end);
    rest.remove_prefix(end == rest.size() ? end : end + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing left to drop is ignored, so the result stays below the drive's folder.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }

  std::string result = machine_root();
  result += '/';
  result += static_cast<char>(std::toupper(static_cast<unsigned char>(windows_path[0])));
  for (std::string_view part : parts) {
    result += '/';
    result += part;
  }
  return result;
}

}  // namespace winsys
