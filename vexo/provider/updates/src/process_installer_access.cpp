/*
 * Connects the endpoint to the installer module. Depot installation and the reboot question go to
 * the process-wide installer, looked up anew at each call, so its absence turns into false instead
 * of a null access. The updater launch and the manifest load pass straight to free functions.
 */
#include "vexo/updates/process_installer_access.h"

#include "log.h"
#include "vexo/installer/installer.h"
#include "vexo/installer/manifest.h"
#include "vexo/installer/processes.h"

namespace vexo::updates {

bool process_installer_access::install_depot(const protocol::updates::Depot& depot, const std::string& build_id,
                                             const tag_map& custom_tags, const std::vector<std::string>& file_groups) {
  installer::installer* process_installer = installer::installer::current();
  if (process_installer == nullptr) {
    VEXO_UPDATES_LOG_ERROR("No installer to install depot %s\n", depot.name().c_str());
    return false;
  }
  return process_installer->install_depot(depot, build_id, custom_tags, file_groups);
}

bool process_installer_access::is_reboot_needed() {
  installer::installer* process_installer = installer::installer::current();
  return process_installer != nullptr && process_installer->is_reboot_needed();
}

bool process_installer_access::launch_updater_install() { return installer::launch_updater_install(); }

// Works on an installer object made for this call and does not look up the process-wide one.
void process_installer_access::repair_permissions() { installer::installer().repair_permissions(); }

protocol::manifest::Manifest process_installer_access::load_depot_manifest(const protocol::updates::Depot& depot) {
  return installer::load_depot_manifest(depot);
}

}  // namespace vexo::updates
