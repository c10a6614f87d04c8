/*
 * Composes the product's paths from a few roots and expands placeholders in text. under() starts
 * from a known folder and below() extends a path that another function returned; both hand an
 * empty path straight on, so one missing known folder empties whatever is built on it. Nothing is
 * kept between calls, so a change of the known folders shows at the next call. dump() logs a
 * sample of the results for diagnosis.
 */
#include "vexo/configuration/paths.h"

#include <boost/filesystem/operations.hpp>

#include "log.h"
#include "vexo/util/platform/folders.h"

namespace vexo::configuration::paths {

namespace {

namespace fs = boost::filesystem;

constexpr const char product_folder[] = "NIMBRA";
constexpr const char maker_folder[] = "Vazuzudo";

// The known folder followed by the parts; empty when the known folder cannot be had, so no
// caller ever gets a path relative to the current folder.
path under(winsys::known_folder_id id, std::initializer_list<const char*> parts) {
  path result = util::platform::get_known_folder_path(id);
  if (result.empty()) return result;
  // Each part adds one level: maker_folder, product_folder and "analytics" give
  // "Vazuzudo/NIMBRA/analytics" below the known folder. An empty list leaves the known folder
  // itself, as user_profiles_directory() uses it.
  for (const char* part : parts) result /= part;
  return result;
}

// The entry below a folder; empty below an empty folder.
path below(const path& folder, std::initializer_list<const char*> parts) {
  if (folder.empty()) return folder;
  path result = folder;
  for (const char* part : parts) result /= part;
  return result;
}

}  // namespace

path install_root() { return under(winsys::FOLDERID_ProgramFiles, {product_folder}); }
path frontend_root() { return under(winsys::FOLDERID_ProgramFiles, {product_folder}); }
path updater_root() { return under(winsys::FOLDERID_ProgramFiles, {product_folder}); }
// Built on install_root(), so the data files below follow if that root moves, and are empty if it
// is.
path data_directory() { return below(install_root(), {"data"}); }
path local_app_data_directory() { return under(winsys::FOLDERID_LocalAppData, {product_folder}); }
path roaming_app_data_directory() { return under(winsys::FOLDERID_RoamingAppData, {product_folder}); }
path updater_storage_directory() { return under(winsys::FOLDERID_ProgramData, {product_folder}); }
path analytics_directory() { return under(winsys::FOLDERID_ProgramData, {maker_folder, product_folder, "analytics"}); }
path user_profiles_directory() { return under(winsys::FOLDERID_UserProfiles, {}); }
path legacy_data_directory() { return under(winsys::FOLDERID_LocalAppData, {"Corvanta", "Corvanta Hub"}); }
path quorbin_registry_file() {
  // The pointer from c_str() belongs to a temporary string. That string lives until the end of the
  // full expression, so it outlasts the call to below(), which copies the characters into the
  // path; the pointer must not be kept any longer. The executables further down rely on the same
  // rule.
  return below(under(winsys::FOLDERID_RoamingAppData, {maker_folder, "quorbin"}), {quorbin_registry_file_name().c_str()});
}

path application_database_file() { return below(data_directory(), {"applications.json"}); }
path supported_devices_file() { return below(data_directory(), {"devices.json"}); }
path qel_control_directory() { return below(data_directory(), {"qel_control"}); }
path strings_directory() { return below(data_directory(), {"strings"}); }
path tovi_voice_presets_file() { return below(data_directory(), {"tovi_voice_presets.json"}); }
path camera_presets_file() { return below(data_directory(), {"camera_presets.json"}); }
path card_presets_file() { return below(data_directory(), {"card_presets.json"}); }
path eq_presets_file() { return below(data_directory(), {"eq_presets.json"}); }
path pro_eq_presets_file() { return below(data_directory(), {"pro_eq_presets.json"}); }
path video_filters_file() { return below(data_directory(), {"video_filters.json"}); }
path lighting_effects_directory() { return below(data_directory(), {"lighting", "effects"}); }
path lighting_effect_prefabs_file() { return below(data_directory(), {"lighting", "effect_prefabs.json"}); }
path lighting_effect_presets_file() { return below(data_directory(), {"lighting", "effect_presets.json"}); }
path lighting_screen_regions_file() { return below(data_directory(), {"lighting", "screen_regions.json"}); }

// This group hangs from ProgramData, which Windows shares among users, while the group after it
// hangs from the local application data of a single user. Moving a file between the groups changes
// who sees it.
path version_file() { return below(updater_storage_directory(), {"version.json"}); }
path installation_file() { return below(updater_storage_directory(), {"installation.json"}); }
path current_file() { return below(updater_storage_directory(), {"current.json"}); }
path next_file() { return below(updater_storage_directory(), {"next.json"}); }
path update_database_file() { return below(updater_storage_directory(), {"update.db"}); }

path settings_file() { return below(local_app_data_directory(), {"settings.db"}); }
path icon_cache_directory() { return below(local_app_data_directory(), {"icon_cache"}); }
path integrations_directory() { return below(local_app_data_directory(), {"integrations"}); }
path integrations_config_directory() { return below(local_app_data_directory(), {"integrations_config"}); }
path scripts_directory() { return below(local_app_data_directory(), {"scripts"}); }

path application_executable() { return below(frontend_root(), {application_executable_name().c_str()}); }
path frontend_executable() { return application_executable(); }
path crash_handler_path() {
  // Looked for beside the running executable, not under install_root(), so a process started from
  // another folder expects its own copy of the handler there.
  return below(util::platform::get_executable_directory(), {crash_handler_executable_name().c_str()});
}

path system_applications_directory() { return {}; }
path user_applications_directory() { return {}; }
path launch_agents_directory() { return {}; }
path launch_daemons_directory() { return {}; }
path preferences_directory() { return {}; }

std::string product_id() { return "nimbra"; }
std::string product_short_name() { return "kelda"; }
std::string agent_name() { return "nimbra_agent"; }
std::string agent_instance_lock_name() { return "nimbra_agent_instance_lock"; }
std::string application_executable_name() { return "nimbra.exe"; }
std::string agent_executable_name() { return "nimbra_agent.exe"; }
std::string updater_executable_name() { return "nimbra_updater.exe"; }
std::string crash_handler_executable_name() { return "vexo_crashpad_handler.exe"; }
std::string service_name() { return "NIMBRAUpdaterService"; }
std::string quorbin_registry_file_name() { return "registry.json"; }

path to_wpath(const std::string& text) { return path(text); }

std::map<std::string, std::string> placeholders() {
  // The braces are part of each key, so a bare "backend_root" in a text is left alone. A root that
  // cannot be had gives an empty value, and its placeholder then expands to nothing.
  return {{"{backend_root}", install_root().string()},
          {"{frontend_root}", frontend_root().string()},
          {"{updater_root}", updater_root().string()}};
}

std::string replace_all(const std::string& text, const std::string& find, const std::string& replacement) {
  // Empty text is found at every position, so without this test the loop below would not end.
  if (find.empty()) return text;
  std::string result = text;
  // The search resumes behind the inserted text, which lets a replacement contain the search text.
  // With "{loop}" replaced by the 8 characters "x{loop}y", "{loop}{loop}" changes at 0, the search
  // goes on from 8, finds the second one there and ends with "x{loop}yx{loop}y". Resuming at the
  // match itself would find the inserted "{loop}" forever.
  for (std::size_t at = result.find(find); at != std::string::npos; at = result.find(find, at + replacement.size())) {
    result.replace(at, find.size(), replacement);
  }
  return result;
}

std::string expand_placeholders(const std::string& text, const std::map<std::string, std::string>& table) {
  std::string result = text;
  for (const auto& entry : table) result = replace_all(result, entry.first, entry.second);
  return result;
}

// Asks for the known folders anew on each call; to expand many texts, build the table once and use
// the other overload.
std::string expand_placeholders(const std::string& text) { return expand_placeholders(text, placeholders()); }

void dump() {
  dump_helper("updater_storage_directory", updater_storage_directory());
  dump_helper("application_database_file", application_database_file());
  // The three trailing spaces bring the label to 25 characters, the length of the other two, so
  // that the logged paths line up.
  dump_helper("supported_devices_file   ", supported_devices_file());
}

void dump_helper(const std::string& label, const path& target) {
  boost::system::error_code error;
  // The overload with an error code does not throw, so a path that cannot be examined is logged as
  // not found, just like a missing one. Links are followed, which makes a dangling link count as
  // not found too.
  const fs::file_status status = fs::status(target, error);
  const char* state = !error && fs::exists(status) ? "(exists)" : "(NOT FOUND)";
  VEXO_CONFIGURATION_LOG_INFO("%s: %s %s\n", label.c_str(), target.string().c_str(), state);
}

}  // namespace vexo::configuration::paths
