// The depot installation road: a depot's installer section carried out step by step and
// recorded, for one depot or for every present depot of the current build.

#include <typeinfo>

#include <boost/filesystem/operations.hpp>

#include "log.h"
#include "vexo/configuration/application.h"
#include "vexo/installer/install_marker.h"
#include "vexo/installer/installer.h"
#include "vexo/installer/manifest.h"
#include "vexo/installer/processes.h"
#include "vexo/installer/tags.h"
#include "vexo/sentry/sentry.h"
#include "vexo/util/protobuf.h"
#include "vexo/util/rw_lock_guard.h"

namespace vexo::installer {

namespace fs = boost::filesystem;

bool installer::install() {
  const util::writer_lock_guard guard(*this);
  // Marked before the first product file, so an install cut short is found and run again.
  const std::unique_ptr<install_marker> marker = install_marker::begin();
  if (!marker) {
    VEXO_INSTALLER_LOG_ERROR("Failed to install software: %s\n", "the start of the install cannot be marked");
    return false;
  }
  return _install(*marker);
}

bool installer::finish_interrupted_install() {
  const util::writer_lock_guard guard(*this);
  const std::unique_ptr<install_marker> marker = install_marker::take_unfinished();
  if (!marker) return false;
  VEXO_INSTALLER_LOG_WARNING("An earlier install did not finish: installing again\n");
  _install(*marker);
  return true;
}

bool installer::_install(install_marker& marker) {
  reboot_list.clear();
  try {
    reload_installation();
    if (installation.has_uninstaller()) {
      desktop_shortcut = _had_desktop_shortcut(installation);
      VEXO_INSTALLER_LOG_INFO("Launching uninstaller of previous installation...\n");
      protocol::installer::CommandLine command = installation.uninstaller();
      // Only a faithful private copy is run; the copy's folder goes once it has ended.
      if (copy_updater(command)) {
        launch_and_wait(command);
        boost::system::error_code ignored;
        fs::remove_all(fs::path(command.executable()).parent_path(), ignored);
      }
    }
    bool saved = false;
    {
      // The uninstaller, a process of its own, has changed the record: from here it is this
      // install's alone until its last save.
      const record_lock locked(*this);
      installation.Clear();
      // An install cut short after the promotion left NEXT empty: its build, now CURRENT, is
      // installed again rather than replaced by nothing.
      if (!pipeline.get_next_depository().build_id().empty()) pipeline.promote_build();
      _install_depository(pipeline.get_current_depository());
      saved = _save_installation_file();
      if (saved) marker.finish();
    }
    repair_path_permissions(true);
    // Its mark stays: the install runs again at the next start.
    if (!saved) {
      VEXO_INSTALLER_LOG_ERROR("Failed to install software: %s\n", "the installation file could not be saved");
    }
    return saved;
  } catch (const std::exception& e) {
    VEXO_INSTALLER_LOG_ERROR("Failed to install software: %s\n", e.what());
    return false;
  }
}

bool installer::install_depot(const protocol::updates::Depot& depot, const std::string& build_id,
                              const tag_map& custom_tags, const std::vector<std::string>& file_groups) {
  const util::writer_lock_guard guard(*this);
  try {
    // What another process saves meanwhile (the clean-up at a program's start) waits for the
    // record to be saved here, and reads it afresh.
    const record_lock locked(*this);
    reload_installation();
    const bool installed = _install_depot_from_manifest(depot, build_id, custom_tags, file_groups);
    _save_installation_file();
    return installed;
  } catch (const std::exception& e) {
    VEXO_INSTALLER_LOG_ERROR("Failed to install depot %s: %s\n", depot.name().c_str(), e.what());
    return false;
  }
}

void installer::_install_depository(const protocol::updates::Depository& depository) {
  const tag_map tags{{"{plugin_path}", ""}};
  for (const protocol::updates::Depot& depot : depository.depots()) {
    if (depot.state() != protocol::updates::Depot::PRESENT) continue;
    _install_depot_from_manifest(depot, depository.build_id(), tags, {});
  }
}

bool installer::_install_depot_from_manifest(const protocol::updates::Depot& depot, const std::string& build_id,
                                             const tag_map& custom_tags, const std::vector<std::string>& file_groups) {
  const protocol::manifest::Manifest manifest = load_depot_manifest(depot);
  if (!manifest.has_installer()) return false;
  return _install_depot(depot, build_id, manifest.installer(), custom_tags, file_groups);
}

bool installer::_install_depot(const protocol::updates::Depot& depot, const std::string& build_id,
                               const protocol::installer::Installer& section, const tag_map& custom_tags,
                               const std::vector<std::string>& file_groups) {
  const std::string& folder = depot.local_folder();
  if (section.has_product()) {
    VEXO_INSTALLER_LOG_INFO("Saving product information...\n");
    std::string version;
    try {
      version = pipeline.get_depository(build_id).version();
    } catch (const std::exception& e) {
      VEXO_INSTALLER_LOG_ERROR("Can't find depository for build id %s", build_id.c_str());
      crash_reporting::sentry::report_error(crash_reporting::level_error, "installer", typeid(e).name(),
                                            "Can't find depository for build id %s: %s", build_id.c_str(), e.what());
    }
    _save_product_information(section, version);
    *installation.mutable_product() = section.product();
    installation.mutable_product()->set_version(version);
    configuration::application::save_version_number(version);
    _save_installation_file();
  }

  for (const protocol::installer::Shortcut& shortcut : section.shortcuts()) {
    VEXO_INSTALLER_LOG_INFO("Creating shortcuts...\n");
    _create_shortcut(shortcut);
    *installation.add_shortcuts() = shortcut;
    _save_installation_file();
  }

  if (section.has_uninstaller() && !installation.has_uninstaller()) {
    VEXO_INSTALLER_LOG_INFO("Saving uninstaller information...\n");
    protocol::installer::CommandLine* uninstaller = installation.mutable_uninstaller();
    uninstaller->set_executable(expand_tags(section.uninstaller().executable(), folder, {}).string());
    for (const std::string& argument : section.uninstaller().arguments()) {
      uninstaller->add_arguments(expand_tags(argument, folder, {}).string());
    }
    VEXO_INSTALLER_LOG_INFO(" Saved uninstaller: %s\n", util::protobuf::to_string(*uninstaller, true, true).c_str());
    _save_installation_file();
  }

  const tag_map tags = build_tag_map(custom_tags, section.detection());

  // The libraries registered are the files installed, as they lie at their destination. An
  // entry passed over (its group not asked for, its tag not found) has nothing to register.
  std::vector<std::vector<fs::path>> installed;
  std::vector<bool> copied;
  for (const protocol::installer::Installer_File& entry : section.files()) {
    bool ok = true;
    installed.push_back(_install_file(entry, fs::path(folder), tags, file_groups, ok));
    copied.push_back(ok);
  }
  for (std::size_t i = 0; i < installed.size(); ++i) {
    const protocol::installer::Installer_File& entry = section.files(static_cast<int>(i));
    if (!entry.register_library()) continue;
    bool registered = copied[i];
    for (const fs::path& target : installed[i]) registered = _register_library(target) && registered;
    if (!registered) VEXO_INSTALLER_LOG_ERROR("Failed to register library %s\n", entry.source().c_str());
  }

  for (const protocol::installer::DriverPackage& listed : section.driver_packages()) {
    const protocol::installer::DriverPackage package = resolve_driver_package(listed, folder);
    VEXO_INSTALLER_LOG_INFO("Installing driver package %s...\n", package.package_name().c_str());
    _install_driver_package(package);
    *installation.add_drivers() = package;
    _save_installation_file();
  }

  if (section.has_process_control()) *installation.mutable_process_control() = section.process_control();
  _save_installation_file();

  for (const protocol::installer::Installer_Launchable& launchable : section.launchables()) {
    if (!launchable.service().empty()) _install_service(launchable, depot);
  }
  _save_installation_file();

  for (const protocol::installer::Installer_Launchable& launchable : section.launchables()) {
    if (!launchable.has_command() || launchable.as_kernel()) continue;
    _run_command_detached(resolve_command_line(launchable.command(), folder),
                          running_as_service() && launchable.as_console_user());
  }

  const bool integration = std::find(file_groups.begin(), file_groups.end(), "integration_install") != file_groups.end();
  return !integration || tags.count("{plugin_path}") != 0;
}

}  // namespace vexo::installer
