#pragma once
// The service's installer_access: depots are installed by the process-wide installer (which the
// service makes before its endpoints and deletes after them), the permission repair runs on an
// installer object made for it, and the launch and the manifests are the installer's own. Any
// thread.

#include "vexo/updates/installer_access.h"

namespace vexo::updates {

class process_installer_access : public installer_access {
 public:
  // Without a process-wide installer nothing is installed (logged) and no reboot is needed.
  bool install_depot(const protocol::updates::Depot& depot, const std::string& build_id, const tag_map& custom_tags,
                     const std::vector<std::string>& file_groups) override;
  bool is_reboot_needed() override;
  bool launch_updater_install() override;
  void repair_permissions() override;
  protocol::manifest::Manifest load_depot_manifest(const protocol::updates::Depot& depot) override;
};

}  // namespace vexo::updates
