#include <boost/filesystem/operations.hpp>

#include "log.h"
#include "vexo/installer/link_free_folder.h"
#include "vexo/installer/steam.h"
#include "vexo/installer/tags.h"
#include "vexo/util/platform/path_text.h"
#include "vexo/util/registry_key.h"
#include "winsys/machine_root.h"

namespace vexo::installer {

namespace fs = boost::filesystem;

namespace {

// Where the rule's kind says the key's place is; empty when it says nothing.
std::string candidate(const protocol::installer::Installer_Detection& rule, const tag_map& tags) {
  using rule_t = protocol::installer::Installer_Detection;
  switch (rule.detectionType_case()) {
    case rule_t::kFilePath:
      return rule.file_path().empty() ? std::string() : winsys::native_path(rule.file_path());
    case rule_t::kAnotherTag: {
      if (rule.another_tag().empty()) return {};
      const auto found = tags.find("{" + rule.another_tag() + "}");
      return found == tags.end() ? std::string() : found->second;
    }
    case rule_t::kRegistry: {
      const auto& registry = rule.registry();
      if (registry.registry_path().empty() || registry.registry_key().empty() || registry.executable().empty()) {
        return {};
      }
      const std::string found =
          util::get_registry_path(util::platform::to_preferred_path(registry.registry_path()), registry.registry_key(),
                                  util::platform::to_preferred_path(registry.executable()));
      return found.empty() ? std::string() : winsys::native_path(found);
    }
    case rule_t::kSteam:
      return steam::find_game_directory(rule.steam().app_id());
    default:
      return {};
  }
}

// The base against which an entry is resolved: a program file's folder for "./" entries.
fs::path base_for(const std::string& entry, const fs::path& value) {
  boost::system::error_code error;
  if (!entry.empty() && entry[0] == '.' && entry.compare(0, 2, "..") != 0 && fs::is_regular_file(value, error) &&
      value.has_parent_path()) {
    return value.parent_path();
  }
  return value;
}

// A place found for a key: an absolute path where something exists, reached through no link.
// A relative place would depend on the process's current folder: it names nothing. A link
// could lead the files of the key anywhere; it is logged and the place is not taken.
bool is_usable(const fs::path& path) {
  if (path.empty() || !path.is_absolute()) return false;
  if (!is_link_free(path)) {
    VEXO_INSTALLER_LOG_WARNING("A detected folder passes through a link, not used: %s\n", path.string().c_str());
    return false;
  }
  boost::system::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// The entry resolved against the base; empty when nothing usable is there. Dots go by the
// text, as Windows takes them: "game.exe\..\plugins" names a folder.
fs::path resolve(const std::string& entry, const fs::path& base) {
  const fs::path path = winsys::native_path(entry);
  fs::path resolved = (path.is_absolute() ? path : base / path).lexically_normal();
  if (resolved.filename() == ".") resolved = resolved.parent_path();
  return is_usable(resolved) ? resolved : fs::path();
}

}  // namespace

void apply_detection_rules(const detection_rules& rules, tag_map& tags) {
  for (const auto& rule : rules) {
    if (rule.tag().empty()) continue;
    const std::string key = "{" + rule.tag() + "}";
    if (tags.count(key) == 0) {
      const fs::path found = candidate(rule, tags);
      if (!is_usable(found)) continue;
      tags[key] = found.string();
    }
    bool landmarks_found = true;
    for (const std::string& landmark : rule.landmark_files()) {
      const fs::path value = tags[key];
      if (resolve(landmark, base_for(landmark, value)).empty()) {
        landmarks_found = false;
        break;
      }
    }
    const fs::path value = tags[key];
    const fs::path appended = landmarks_found ? resolve(rule.path_append(), base_for(rule.path_append(), value)) : fs::path();
    if (appended.empty()) {
      tags.erase(key);
    } else {
      tags[key] = appended.string();
    }
  }
}

}  // namespace vexo::installer
