#pragma once
// The product's well-known folders, files, executables and names, built afresh on each call from
// the Windows known folders (under the machine root). Nothing is created or cached. A folder
// whose known folder cannot be had is an empty path, never a relative one. Stateless: any
// thread.

#include <map>
#include <string>

#include <boost/filesystem/path.hpp>

#include "vexo/sentry/sentry_options.h"

namespace vexo::configuration::paths {

using boost::filesystem::path;

// Root folders: Program Files\NIMBRA (three names for the placeholders' sake), its "data"
// folder, and NIMBRA under the local and roaming application data and ProgramData.
path install_root();
path frontend_root();
path updater_root();
path data_directory();
path local_app_data_directory();
path roaming_app_data_directory();
path updater_storage_directory();
path analytics_directory();
path user_profiles_directory();
path legacy_data_directory();
path quorbin_registry_file();

// Under data_directory.
path application_database_file();
path supported_devices_file();
path qel_control_directory();
path strings_directory();
path tovi_voice_presets_file();
path camera_presets_file();
path card_presets_file();
path eq_presets_file();
path pro_eq_presets_file();
path video_filters_file();
path lighting_effects_directory();
path lighting_effect_prefabs_file();
path lighting_effect_presets_file();
path lighting_screen_regions_file();

// Under updater_storage_directory.
path version_file();
path installation_file();
path current_file();
path next_file();
path update_database_file();

// Under local_app_data_directory.
path settings_file();
path icon_cache_directory();
path integrations_directory();
path integrations_config_directory();
path scripts_directory();

// Executables.
path application_executable();
path frontend_executable();
path crash_handler_path();

// Folders that do not exist on this platform: always empty.
path system_applications_directory();
path user_applications_directory();
path launch_agents_directory();
path launch_daemons_directory();
path preferences_directory();

// Names.
std::string product_id();
std::string product_short_name();
std::string agent_name();
std::string agent_instance_lock_name();
std::string application_executable_name();
std::string agent_executable_name();
std::string updater_executable_name();
std::string crash_handler_executable_name();
std::string service_name();
std::string quorbin_registry_file_name();

// UTF-8 text to a path; empty text gives an empty path.
path to_wpath(const std::string& text);

// "{backend_root}", "{frontend_root}" and "{updater_root}" to their folders (UTF-8).
std::map<std::string, std::string> placeholders();
// Replaces every occurrence of each key (exact, case-sensitive, in key order) by its value; an
// inserted value is never searched again.
std::string expand_placeholders(const std::string& text, const std::map<std::string, std::string>& table);
std::string expand_placeholders(const std::string& text);
std::string replace_all(const std::string& text, const std::string& find, const std::string& replacement);

// Logs at Info (channel "vexo_configuration") whether three configured paths exist.
void dump();
void dump_helper(const std::string& label, const path& target);

// The crash-report options of the updater service, and those of the second project.
crash_reporting::sentry_options updater_sentry_options();
crash_reporting::sentry_options sentry_options();

}  // namespace vexo::configuration::paths
