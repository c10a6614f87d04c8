// The launchables that name a service: Windows services and kernel drivers, or agents of the
// console user, and their entries in the installation record.

#include "log.h"
#include "vexo/configuration/paths.h"
#include "vexo/installer/installer.h"
#include "vexo/installer/tags.h"
#include "vexo/installer/windows_services.h"

namespace vexo::installer {

void installer::_install_service(const protocol::installer::Installer_Launchable& launchable,
                                 const protocol::updates::Depot& depot) {
  if (!launchable.has_command()) {
    VEXO_INSTALLER_LOG_ERROR("Manifest error: service %s has no command line definition!\n",
                             launchable.service().c_str());
    return;
  }
  const protocol::installer::CommandLine command = resolve_command_line(launchable.command(), depot.local_folder());
  // A kernel driver's image path is its file alone.
  const std::string text = launchable.as_kernel() ? command.executable() : command_line_to_string(command);
  if (!launchable.as_console_user()) {
    windows::install_service(launchable.service(), launchable.display_name(), text, launchable.as_kernel());
  }
  protocol::installer::Installation_Service* entry = installation.add_services();
  entry->set_service(launchable.service());
  entry->set_as_console_user(launchable.as_console_user());
  *entry->mutable_command() = command;
}

bool uninstall_service_or_agent(const protocol::installer::Installation_Service& service) {
  if (service.as_console_user()) {
    windows::uninstall_agent(service.service());
  } else {
    windows::uninstall_service(service.service());
  }
  return true;
}

void set_agents(bool enable) {
  const protocol::installer::Installation record =
      installer::load_installation_locked(configuration::paths::installation_file());
  for (const protocol::installer::Installation_Service& service : record.services()) {
    if (!service.as_console_user()) continue;
    if (!enable) {
      windows::uninstall_agent(service.service());
      continue;
    }
    // The recorded path is already this machine's; turning its separators into backslashes
    // would make a Linux path one name.
    windows::install_agent(service.service(), command_line_to_string(service.command()));
  }
}

}  // namespace vexo::installer
