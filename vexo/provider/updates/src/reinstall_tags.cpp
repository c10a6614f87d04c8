/*
 * Decides whether the tag values of a reinstall request may reach the installer.
 * check_reinstall_tags collects the declared tags once and then walks the given map: a name must
 * be declared before its value is looked at, and the value passes textual checks before the file
 * system is asked. An empty map is accepted, and the walk stops at the first refusal.
 */
#include "vexo/updates/reinstall_tags.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <vector>

#include "vexo/installer/tags.h"
#include "winsys/known_folders.h"
#include "winsys/machine_root.h"

namespace vexo::updates {

namespace {

// The components of an absolute Windows path after its drive ("C:\a\b" gives a, b); false when
// the path is not absolute or not canonical (empty, "." or ".." components, a trailing or doubled
// separator, '/' separators).
bool canonical_components(const std::string& path, std::vector<std::string>& components) {
  if (!winsys::has_drive(path) || path.size() < 3 || path[2] != '\\') return false;
  components.clear();
  std::size_t start = 3;
  // The bound includes path.size(), so a trailing separator yields one more, empty part and is
  // refused: "C:\a\" has size 5, gives "a" from 3 to 4, then starts at 5 and finds "".
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('\\', start), path.size());
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos) return false;
    components.push_back(part);
    start = end + 1;
  }
  return !components.empty() || path.size() == 3;
}

bool same_text_ignoring_case(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_at_or_below(const std::string& path, const std::string& folder) {
  // known_folder gives an empty string when the lookup fails; such a folder contains nothing.
  if (folder.empty()) return false;
  if (same_text_ignoring_case(path, folder)) return true;
  // The separator must follow directly, otherwise "C:\Windows2" would count as lying below
  // "C:\Windows".
  return path.size() > folder.size() && path[folder.size()] == '\\' &&
         same_text_ignoring_case(path.substr(0, folder.size()), folder);
}

std::string known_folder(winsys::known_folder_id id) {
  std::string path;
  return winsys::known_folder_windows_path(id, "", path) == winsys::S_OK ? path : std::string();
}

// The path with every link resolved; empty when it does not exist.
std::string real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return resolved != nullptr ? std::string(resolved.get()) : std::string();
}

}  // namespace

std::set<std::string> declared_tags(const protocol::installer::Installer& description) {
  std::set<std::string> tags;
  for (const auto& rule : description.detection()) {
    // A rule holds the bare tag, while the request's keys carry braces.
    if (!rule.tag().empty()) tags.insert("{" + rule.tag() + "}");
  }
  for (const auto& file : description.files()) {
    for (std::string& tag : installer::tags_in(file.destination())) tags.insert(std::move(tag));
  }
  return tags;
}

bool is_acceptable_tag_folder(const std::string& windows_path) {
  std::vector<std::string> components;
  if (!canonical_components(windows_path, components) || components.empty()) return false;
  if (is_at_or_below(windows_path, known_folder(winsys::FOLDERID_Windows))) return false;
  // Here just the folders themselves are refused; "C:\Program Files\Plugins" passes this step,
  // unlike a folder below Windows.
  for (const auto id : {winsys::FOLDERID_ProgramFiles, winsys::FOLDERID_ProgramData, winsys::FOLDERID_UserProfiles}) {
    if (same_text_ignoring_case(windows_path, known_folder(id))) return false;
  }
  // Canonical also on disk: an existing folder reached through no link below the machine root.
  const std::string root = winsys::machine_root();
  const std::string native = winsys::native_path(windows_path);
  // The root is resolved on its own because it may itself be reached through a link. If /m
  // resolves to /data/m, then /m/x must resolve to /data/m/x; a link at x leads elsewhere, the two
  // strings differ and the folder is refused.
  const std::string real_root = real_path(root);
  struct stat status {};
  return !real_root.empty() && native.compare(0, root.size(), root) == 0 &&
         real_path(native) == real_root + native.substr(root.size()) && ::stat(native.c_str(), &status) == 0 &&
         S_ISDIR(status.st_mode);
}

bool check_reinstall_tags(const protocol::installer::Installer& description,
                          const std::map<std::string, std::string>& tags, std::string& refused) {
  const std::set<std::string> declared = declared_tags(description);
  for (const auto& [name, value] : tags) {
    if (declared.count(name) == 0 || !is_acceptable_tag_folder(value)) {
      refused = name;
      return false;
    }
  }
  return true;
}

}  // namespace vexo::updates
