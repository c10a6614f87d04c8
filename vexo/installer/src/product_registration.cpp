// The product's entry in the system list of installed programs, its desktop and Start-menu
// links, and the cleaning of a forced run-as-administrator compatibility flag.

#include <algorithm>

#include <boost/filesystem/operations.hpp>

#include "log.h"
#include "vexo/configuration/application.h"
#include "vexo/configuration/paths.h"
#include "vexo/installer/installer.h"
#include "vexo/installer/tags.h"
#include "vexo/util/platform/files.h"
#include "vexo/util/platform/folders.h"
#include "vexo/util/platform/shell.h"
#include "vexo/util/registry_key.h"
#include "winsys/machine_root.h"
#include "winsys/registry.h"
#include "winsys/unicode.h"

namespace vexo::installer {

namespace fs = boost::filesystem;

// Each subkey of this key is one entry in the system's list of installed programs, for all users
// of the machine. The product's guid names its own subkey.
const char* const uninstall_key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

namespace {

// The hive is left out because the calls using this path pass HKEY_CURRENT_USER. A value here is
// named after a program's path and holds its compatibility flags, separated by spaces.
constexpr const char* layers_key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
constexpr const char* brand_token = "{brand}";

// The program is put in quotes so that a path with spaces stays one word, while arguments are
// added as they are: /opt/a b/un with --x gives "/opt/a b/un" --x. Without a command the text is
// just a pair of quotes.
std::string quoted_command_line(bool present, const protocol::installer::CommandLine& command) {
  if (!present) return "\"\"";
  std::string text = "\"" + expand_tags(command.executable(), "", {}).string() + "\"";
  for (const std::string& argument : command.arguments()) text += " " + argument;
  return text;
}

// A link's file name: one name in its folder, with a brand of the fixed list only.
std::string link_name(const protocol::installer::Shortcut& shortcut, const std::string& brand) {
  // The list of brands must not be empty, since its first entry stands in for an unknown brand.
  // The name is tested after the brand is filled in, and an empty result tells callers to leave
  // the link out.
  const std::vector<std::string> known = configuration::application::brands();
  const std::string safe_brand = std::find(known.begin(), known.end(), brand) != known.end() ? brand : known.front();
  const std::string name = replace_brand(shortcut.name(), brand_token, safe_brand);
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos) return {};
  return name + ".lnk";
}

// The link belongs on the desktop shared by all users. An empty path means that this folder is not
// known; callers test for it before touching a file.
fs::path desktop_link(const std::string& name) {
  const fs::path desktop = util::platform::get_known_folder_path(winsys::FOLDERID_PublicDesktop);
  return desktop.empty() ? fs::path() : desktop / name;
}

}  // namespace

// Writes the values into a subkey named by the guid, which is created first. A missing guid is
// refused, since the path would then end at the shared list itself.
bool installer::_save_product_information(const protocol::installer::Installer& section, const std::string& version) {
  const protocol::installer::Product& product = section.product();
  if (product.guid().empty()) {
    VEXO_INSTALLER_LOG_ERROR("The product has no guid: its entry is not written\n");
    return false;
  }
  const std::string brand = _brand();
  const util::registry_key parent(uninstall_key);
  parent.create_key(product.guid());
  const util::registry_key key(std::string(uninstall_key) + "\\" + product.guid());
  key.set_string("DisplayName", replace_brand(product.name(), brand_token, brand), false);
  key.set_string("DisplayVersion", version, false);
  key.set_string("Publisher", replace_brand(product.publisher(), brand_token, brand), false);
  key.set_string("DisplayIcon", expand_tags(product.icon(), "", {}).string(), false);
  key.set_string("URLInfoAbout", product.link_about(), false);
  key.set_string("HelpLink", product.link_help(), false);
  key.set_string("UninstallString", quoted_command_line(section.has_user_uninstaller(), section.user_uninstaller()), false);
  key.set_string("ModifyPath", quoted_command_line(section.has_user_repair(), section.user_repair()), false);
  // With these two values the system offers a change button, which runs ModifyPath, and no repair
  // button. That is why the repair command is stored as ModifyPath.
  key.set_dword("NoModify", 0, false);
  key.set_dword("NoRepair", 1, false);
  return true;
}

bool installer::_remove_product_information(const protocol::installer::Product& product) {
  if (!product.guid().empty()) util::registry_key(uninstall_key).delete_key(product.guid());
  return true;
}

// False is returned just for an unusable name; a desktop or Start menu folder that is not known is
// skipped.
bool installer::_create_shortcut(const protocol::installer::Shortcut& shortcut) {
  const fs::path target = winsys::native_path(configuration::paths::expand_placeholders(shortcut.path()));
  const std::string name = link_name(shortcut, _brand());
  if (name.empty()) {
    VEXO_INSTALLER_LOG_ERROR("A shortcut's name is no file name: %s\n", shortcut.name().c_str());
    return false;
  }
  if (shortcut.on_desktop() && desktop_shortcut) {
    const fs::path link = desktop_link(name);
    if (!link.empty()) util::platform::create_shortcut(target, link);
  }
  if (shortcut.on_start_menu()) {
    const fs::path start_menu = util::platform::get_known_folder_path(winsys::FOLDERID_CommonStartMenu);
    if (!start_menu.empty()) {
      // _uninstall_shortcut looks in this same folder, so both must change together. The folder is
      // made first because it may not exist yet.
      const fs::path link = start_menu / "Programs" / "Vexo" / name;
      util::platform::make_directories(link.parent_path());
      util::platform::create_shortcut(target, link);
    }
  }
  return true;
}

// Looks for links of the current brand only, unlike _uninstall_shortcut, and stops at the first
// one present. symlink_status examines the link itself, so one whose target is gone still counts.
bool installer::_had_desktop_shortcut(const protocol::installer::Installation& record) {
  const std::string brand = _brand();
  for (const auto& shortcut : record.shortcuts()) {
    if (!shortcut.on_desktop()) continue;
    const std::string name = link_name(shortcut, brand);
    if (name.empty()) continue;
    const fs::path link = desktop_link(name);
    boost::system::error_code error;
    if (!link.empty() && fs::exists(fs::symlink_status(link, error))) return true;
  }
  return false;
}

// Removes RUNASADMIN from the current user's flags for programs whose value name contains nimbra
// in lower case, and keeps the other flags in order. The data ~ RUNASADMIN becomes ~, while a
// value holding RUNASADMIN alone is deleted. A failure on one value is logged and the next is
// handled.
void fix_compatibility_options() {
  std::uint32_t status = winsys::registry_open_key(winsys::HKEY_CURRENT_USER, layers_key);
  if (status != winsys::ERROR_SUCCESS) {
    VEXO_INSTALLER_LOG_ERROR("Failed to open registry key: %d\n", static_cast<int>(status));
    return;
  }
  // The names are taken first, so deleting a value skips none of the others.
  std::vector<std::pair<std::string, winsys::registry_value>> values;
  winsys::registry_enum_values(winsys::HKEY_CURRENT_USER, layers_key, values);
  for (std::size_t index = 0; index < values.size(); ++index) {
    const auto& [name, value] = values[index];
    if (value.type != winsys::REG_SZ || name.find("nimbra") == std::string::npos) continue;
    const std::optional<std::u16string> data = winsys::registry_string(value);
    if (!data) {
      VEXO_INSTALLER_LOG_ERROR("Failed to enum registry value. LSTATUS: %d; Value index: %d\n",
                               static_cast<int>(winsys::ERROR_INVALID_DATA), static_cast<int>(index));
      continue;
    }
    const std::string text = winsys::utf16_to_utf8(*data);
    std::vector<std::string> tokens;
    for (std::size_t start = 0; start < text.size();) {
      // min turns a search that finds no space into the end of the text. For ~ RUNASADMIN, 12
      // characters long, the first round cuts at 1 and keeps ~; the second starts at 2, cuts at 12
      // and drops the word; start becomes 13 and the loop ends.
      const std::size_t space = std::min(text.find(' ', start), text.size());
      if (text.compare(start, space - start, "RUNASADMIN") != 0) tokens.push_back(text.substr(start, space - start));
      start = space + 1;
    }
    std::string kept;
    for (std::size_t i = 0; i < tokens.size(); ++i) kept += (i == 0 ? "" : " ") + tokens[i];
    if (!kept.empty()) {
      const std::optional<std::u16string> units = winsys::utf8_to_utf16(kept);
      status = winsys::registry_set_value(winsys::HKEY_CURRENT_USER, layers_key, name,
                                          winsys::make_registry_string(units.value_or(u"")));
      if (status != winsys::ERROR_SUCCESS) {
        VEXO_INSTALLER_LOG_ERROR("Failed to set registry value. LSTATUS: %d; Value name: %s\n",
                                 static_cast<int>(status), name.c_str());
      }
    } else {
      status = winsys::registry_delete_value(winsys::HKEY_CURRENT_USER, layers_key, name);
      if (status != winsys::ERROR_SUCCESS) {
        VEXO_INSTALLER_LOG_ERROR("Failed to delete registry value. LSTATUS: %d; Value name: %s\n",
                                 static_cast<int>(status), name.c_str());
      }
    }
  }
}

}  // namespace vexo::installer

namespace vexo::installer {

bool installer::_uninstall_shortcut(const protocol::installer::Shortcut& shortcut) {
  // Links are looked for under every brand on the desktop and in the Start menu alike, since
  // the brand may have changed since they were made.
  const fs::path start_menu = util::platform::get_known_folder_path(winsys::FOLDERID_CommonStartMenu);
  // Left empty when the Start menu is not known, so the steps below skip it instead of working on
  // a relative path.
  const fs::path folder = start_menu.empty() ? fs::path() : start_menu / "Programs" / "Vexo";
  for (const std::string& brand : configuration::application::brands()) {
    const std::string name = link_name(shortcut, brand);
    if (name.empty()) continue;
    boost::system::error_code error;
    if (shortcut.on_desktop()) {
      const fs::path link = desktop_link(name);
      if (!link.empty()) fs::remove(link, error);
    }
    if (shortcut.on_start_menu() && !folder.empty()) {
      fs::remove(folder / name, error);
      if (error) VEXO_INSTALLER_LOG_ERROR("Removing shortcut failed: %s\n", error.message().c_str());
    }
  }
  if (shortcut.on_start_menu() && !folder.empty()) {
    boost::system::error_code error;
    // Links of other shortcuts may lie in this folder too, so it is removed only once it is empty.
    if (fs::exists(folder, error) && fs::is_empty(folder, error) && !error) fs::remove(folder, error);
    if (error) VEXO_INSTALLER_LOG_ERROR("Removing shortcut folder failed: %s\n", error.message().c_str());
  }
  return true;
}

}  // namespace vexo::installer
