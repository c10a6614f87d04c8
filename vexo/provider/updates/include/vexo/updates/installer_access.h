#pragma once
// What the updates endpoint asks of the installer: installing one depot and asking whether a
// driver needs a restart (the process-wide installer), starting the NEXT build's updater or
// installer, repairing the per-user folder permissions (with an installer object of its own),
// and reading a depot's installer description. The service hands the endpoint the process-wide
// implementation; tests hand it a recording stand-in. Called from the router's workers and the
// background queue: implementations are safe between threads.

#include <map>
#include <string>
#include <vector>

#include "vexo/protocol/manifest.pb.h"
#include "vexo/protocol/updates.pb.h"

namespace vexo::updates {

class installer_access {
 public:
  using tag_map = std::map<std::string, std::string>;  // "{name}" -> value, ordered by name

  virtual ~installer_access() = default;

  // True when the depot was installed.
  virtual bool install_depot(const protocol::updates::Depot& depot, const std::string& build_id,
                             const tag_map& custom_tags, const std::vector<std::string>& file_groups) = 0;
  // Whether a driver installed since the installer was made needs a restart of the system.
  virtual bool is_reboot_needed() = 0;
  // Starts the NEXT build's updater or installer as a detached process; false when none was
  // found. May throw a standard exception.
  virtual bool launch_updater_install() = 0;
  virtual void repair_permissions() = 0;
  // The depot's manifest ("manifest.json" of a PRESENT depot); empty when it has none.
  virtual protocol::manifest::Manifest load_depot_manifest(const protocol::updates::Depot& depot) = 0;
};

}  // namespace vexo::updates
