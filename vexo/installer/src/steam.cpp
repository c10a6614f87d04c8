#include "vexo/installer/steam.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/filesystem/operations.hpp>

#include "log.h"
#include "vexo/installer/link_free_folder.h"
#include "vexo/installer/vdf.h"
#include "vexo/util/registry_key.h"
#include "winsys/machine_root.h"

namespace vexo::installer::steam {

namespace fs = boost::filesystem;

namespace {

bool is_number(const std::string& id) {
  if (id.empty()) return false;
  const auto first = static_cast<unsigned char>(id.front());
  if (std::isspace(first) || std::isalpha(first)) return false;
  char* end = nullptr;
  std::strtod(id.c_str(), &end);
  return end == id.c_str() + id.size();
}

bool path_exists(const fs::path& path) {
  boost::system::error_code error;
  return fs::exists(path, error);
}

// Steam doubles the backslashes of the paths it writes.
std::string undouble_backslashes(const std::string& text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    result += text[i];
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') ++i;
  }
  return result;
}

// Zero bytes and control characters: a name read from Steam's files holds none. A zero byte
// would end the name where the system reads it ("..\0" is "..").
bool has_control_character(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The folder name of a game: one name, which cannot lead out of the library's "common" folder.
bool is_folder_name(const std::string& name) {
  return name.find_first_of("/\\:") == std::string::npos && name != "." && name != ".." && !has_control_character(name);
}

// The folder that a text of the registry or of the library file names: absolute, without zero
// bytes or control characters, and without "..", which after a link leads elsewhere than the
// text says. Empty when the text names none (a relative one would lie in the current folder).
fs::path library_folder(const std::string& text) {
  fs::path folder = winsys::native_path(text);
  if (!folder.is_absolute() || has_control_character(text) ||
      std::any_of(folder.begin(), folder.end(), [](const fs::path& part) { return part == ".."; })) {
    return {};
  }
  folder = folder.lexically_normal();
  return folder.filename() == "." ? folder.parent_path() : folder;
}

// A game folder that is, or passes through, a link could lie anywhere: it is not taken.
bool is_link_free_game_folder(const fs::path& folder) {
  if (is_link_free(folder)) return true;
  VEXO_INSTALLER_LOG_WARNING("Steam game folder passes through a link, not used: %s\n", folder.string().c_str());
  return false;
}

}  // namespace

fs::path find_in_library(const fs::path& library, const std::string& app_id) {
  const fs::path manifest = library / "steamapps" / ("appmanifest_" + app_id + ".acf");
  if (!path_exists(manifest)) return {};
  vdf::node root;
  vdf::load_file(root, manifest);
  if (!root.has("AppState")) return {};
  const std::string folder = root.child("AppState").value("installdir");
  if (!is_folder_name(folder)) {
    VEXO_INSTALLER_LOG_WARNING("Steam manifest '%s' names no folder of its library: '%s'\n", manifest.string().c_str(),
                               folder.c_str());
    return {};
  }
  fs::path result = library / "steamapps" / "common";
  if (!folder.empty()) result /= folder;
  return result;
}

std::string find_game_directory(const std::string& app_id) {
  if (!is_number(app_id)) return {};
  const std::string answer =
      util::get_registry_path("HKEY_LOCAL_MACHINE\\SOFTWARE\\Valve\\Steam", "InstallPath", "Steam.exe");
  if (answer.empty()) return {};
  fs::path steam = library_folder(answer);
  if (steam.empty()) return {};
  boost::system::error_code error;
  const fs::file_status status = fs::status(steam, error);
  if (error || !fs::exists(status)) return {};
  if (fs::is_regular_file(status)) steam = steam.parent_path();

  const fs::path own = find_in_library(steam, app_id);
  if (!own.empty()) return is_link_free_game_folder(own) && path_exists(own) ? own.string() : std::string();

  const fs::path library_file = steam / "steamapps" / "libraryfolders.vdf";
  if (!path_exists(library_file)) return {};
  vdf::node root;
  vdf::load_file(root, library_file);
  if (!root.has("LibraryFolders")) return {};
  const vdf::node folders = root.child("LibraryFolders");
  for (int n = 1; folders.has(std::to_string(n)); ++n) {
    const std::string key = std::to_string(n);
    // The current form keeps each library in a block of its own, with its "path".
    std::string library = folders.value(key);
    if (library.empty()) library = folders.child(key).value("path");
    const fs::path folder = library_folder(undouble_backslashes(library));
    if (folder.empty()) {
      if (!library.empty()) {
        VEXO_INSTALLER_LOG_WARNING("Steam library file names no library folder: '%s'\n", library.c_str());
      }
      continue;
    }
    const fs::path found = find_in_library(folder, app_id);
    if (!found.empty() && is_link_free_game_folder(found) && path_exists(found)) return found.string();
  }
  return {};
}

}  // namespace vexo::installer::steam
