// Driver packages and their device nodes: installing and removing them through the driver
// store, the services that depend on them, and the reboot record.

#include <algorithm>
#include <cctype>
#include <exception>
#include <typeinfo>

#include "log.h"
#include "vexo/installer/installer.h"
#include "vexo/installer/manifest.h"
#include "vexo/installer/reboot_record.h"
#include "vexo/sentry/sentry.h"
#include "vexo/util/platform/system.h"
#include "winsys/device_nodes.h"
#include "winsys/driver_store.h"
#include "winsys/errors.h"
#include "winsys/inf_file.h"

namespace vexo::installer {

namespace {

using driver_t = protocol::installer::DriverPackage_Driver;

// The size test comes first: without it the subtraction would wrap for a text shorter than the
// ending.
bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A type that is set decides alone; the ending counts only for INVALID_TYPE, and by exact case.
// For a driver that fails this test, _manage_driver neither installs nor removes anything.
bool is_inf_driver(const driver_t& driver) {
  return driver.type() == driver_t::INF || (driver.type() == driver_t::INVALID_TYPE && ends_with(driver.source(), ".inf"));
}

// The last component of a Windows or Linux path.
std::string file_name(const std::string& path) {
  // Either separator ends the folder part: "C:\d/x.inf" gives "x.inf", and a path that ends in a
  // separator gives an empty name.
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Lengths are compared first because this form of std::equal reads as many characters from b as a
// holds. The casts keep bytes above 127 from reaching tolower as negative values, which it does
// not accept.
bool same_id(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A service that fails to stop does not hold up the others: the result goes only to the log, and
// only when asked for.
void stop_services(const driver_t& driver, bool log) {
  for (const std::string& service : driver.restart_services()) {
    const bool stopped = util::platform::stop_service(service);
    if (log) VEXO_INSTALLER_LOG_INFO("stop service %s %s\n", service.c_str(), stopped ? "succeeded" : "failed");
  }
}

// Nothing records which services were running before stop_services, so each listed one is started.
void start_services(const driver_t& driver) {
  for (const std::string& service : driver.restart_services()) util::platform::start_service(service);
}

// Serves to compare two drivers field by field through their encoding. The source is blanked
// because the same driver can lie in a different folder in each build.
std::string wire_bytes_without_source(const driver_t& driver) {
  driver_t copy = driver;
  copy.set_source("");
  std::string bytes;
  if (!copy.SerializeToString(&bytes)) bytes.clear();
  return bytes;
}

}  // namespace

// The first device with a matching id wins. A null found asks only whether there is one; without a
// match, found is left untouched.
bool _find_non_pnp_device(const std::vector<winsys::device_node>& devices, const std::string& hardware_id,
                          winsys::device_node* found) {
  for (const winsys::device_node& device : devices) {
    // Whole ids only: "ROOT\VEXO" must not find another product's "ROOT\VEXO2".
    const bool match = std::any_of(device.hardware_ids.begin(), device.hardware_ids.end(),
                                   [&](const std::string& id) { return same_id(id, hardware_id); });
    if (!match) continue;
    if (found != nullptr) *found = device;
    return true;
  }
  return false;
}

bool _is_non_pnp_device_installed(const std::string& hardware_id) {
  std::vector<winsys::device_node> devices;
  if (const std::uint32_t code = winsys::list_device_nodes(devices); code != winsys::ERROR_SUCCESS) {
    VEXO_INSTALLER_LOG_ERROR("SetupDiGetClassDevs failed (%d)\n", static_cast<int>(code));
    return false;
  }
  return _find_non_pnp_device(devices, hardware_id, nullptr);
}

// Creates the node only: the class comes from the INF, and the driver itself is put in by the
// later driver_package_install. An id of more than 258 characters is refused before the INF is
// read.
bool _install_non_pnp_device(const std::string& inf_path, const std::string& hardware_id) {
  if (hardware_id.size() > 258) return false;
  winsys::inf_summary inf;
  if (const std::uint32_t code = winsys::read_inf_file(inf_path, inf); code != winsys::ERROR_SUCCESS) {
    VEXO_INSTALLER_LOG_ERROR("SetupDiGetINFClass failed (%d)\n", static_cast<int>(code));
    return false;
  }
  std::string instance_id;
  if (const std::uint32_t code = winsys::register_device_node(inf.class_guid, inf.class_name, {hardware_id}, instance_id);
      code != winsys::ERROR_SUCCESS) {
    VEXO_INSTALLER_LOG_ERROR("SetupDiCallClassInstaller failed (%d)\n", static_cast<int>(code));
    return false;
  }
  return true;
}

// False means only that the device list could not be read. A missing node counts as done, and a
// failed removal is logged but still gives true. One call removes at most one node.
bool _uninstall_non_pnp_device(const std::string& hardware_id) {
  std::vector<winsys::device_node> devices;
  if (const std::uint32_t code = winsys::list_device_nodes(devices); code != winsys::ERROR_SUCCESS) {
    VEXO_INSTALLER_LOG_ERROR("SetupDiGetClassDevs failed (%d)\n", static_cast<int>(code));
    return false;
  }
  winsys::device_node device;
  if (_find_non_pnp_device(devices, hardware_id, &device)) {
    if (const std::uint32_t code = winsys::remove_device_node(device.instance_id); code != winsys::ERROR_SUCCESS) {
      VEXO_INSTALLER_LOG_ERROR("SetupDiCallClassInstaller failed (%d)\n", static_cast<int>(code));
    }
  }
  return true;
}

// Answers whether driver_store lacks this driver or lists it with other settings. The first entry
// with the same package name and file name decides; later ones are not looked at.
bool installer::_is_driver_unrecorded(const std::string& package_name, const driver_t& driver) const {
  for (const protocol::installer::DriverPackage& package : driver_store.driver_packages()) {
    if (package.package_name() != package_name) continue;
    for (const driver_t& listed : package.drivers()) {
      // Only file names are compared, since a resolved source and one taken straight from a
      // manifest differ in their folders.
      if (file_name(listed.source()) != file_name(driver.source())) continue;
      return wire_bytes_without_source(listed) != wire_bytes_without_source(driver);
    }
  }
  return true;
}

// The question depends on the direction. Installing asks the system's driver store by source;
// removing asks whether driver_store lists the driver unchanged, and force makes that answer false
// so that the driver is removed anyway.
bool installer::_is_driver_package_installed(const std::string& package_name, const driver_t& driver, bool install) {
  if (install) {
    std::string store_path;
    return winsys::driver_package_get_path(driver.source(), store_path) == winsys::ERROR_SUCCESS;
  }
  return !force && !_is_driver_unrecorded(package_name, driver);
}

// Handles each driver on its own, stopping its services first and starting them last. One driver's
// failure does not keep the next from its turn, and the result is true in either direction.
bool installer::_manage_driver(const protocol::installer::DriverPackage& package, bool install) {
  for (const driver_t& driver : package.drivers()) {
    if (is_inf_driver(driver) && install) {
      // Asked before the install below, which would itself put the package in the store and make
      // the answer useless for choosing the repair flag.
      const bool in_store = _is_driver_package_installed(package.package_name(), driver, true);
      stop_services(driver, true);
      // The node is created before the package goes in, so that the driver finds a device to bind
      // to. An existing node is kept, as registering again would add a second one.
      if (!driver.hardware_id().empty() && !_is_non_pnp_device_installed(driver.hardware_id())) {
        _install_non_pnp_device(driver.source(), driver.hardware_id());
      }
      const std::uint32_t flags =
          winsys::DRIVER_PACKAGE_FORCE | (in_store ? winsys::DRIVER_PACKAGE_REPAIR : 0u);
      bool need_reboot = false;
      const std::uint32_t code = winsys::driver_package_install(driver.source(), flags, need_reboot);
      if (need_reboot) {
        VEXO_INSTALLER_LOG_INFO("==== Reboot needed for installing driver %s, return code is %d ====\n",
                                driver.source().c_str(), static_cast<int>(code));
      } else {
        VEXO_INSTALLER_LOG_INFO("==== No reboot needed for installing driver %s, return code is %d ====\n",
                                driver.source().c_str(), static_cast<int>(code));
      }
      // The package's own flag puts it on the list; need_reboot from the system changes only the
      // log line.
      if (package.reboot_needed()) reboot_list.push_back(package.package_name());
      start_services(driver);
    } else if (is_inf_driver(driver)) {
      // The next build carries this driver unchanged: it stays, with its node and services.
      if (_is_driver_package_installed(package.package_name(), driver, false)) continue;
      stop_services(driver, false);
      // An exception ends here so that the node below is still removed and the stopped services
      // are started again.
      try {
        bool need_reboot = false;
        winsys::driver_package_uninstall(driver.source(), winsys::DRIVER_PACKAGE_DELETE_FILES | winsys::DRIVER_PACKAGE_SILENT,
                                         need_reboot);
      } catch (const std::exception& e) {
        VEXO_INSTALLER_LOG_ERROR("Failed to uninstall driver package with error: %s", e.what());
        crash_reporting::sentry::report_error(crash_reporting::level_error, "installer", typeid(e).name(), "%s", e.what());
      }
      if (!driver.hardware_id().empty()) _uninstall_non_pnp_device(driver.hardware_id());
      start_services(driver);
    }
    // Merged after each driver rather than once at the end, so the names gathered so far are
    // already handed over if a later driver cuts the install short.
    if (install) merge_reboot_record(reboot_list);
  }
  return true;
}

bool installer::_install_driver_package(const protocol::installer::DriverPackage& package) {
  return _manage_driver(package, true);
}

bool installer::_uninstall_driver_package(const protocol::installer::DriverPackage& package) {
  return _manage_driver(package, false);
}

// Gathers the packages of every depot that has an installer section, whatever the depot's state.
// Sources stay as the manifest writes them, not resolved against the depot's folder.
protocol::installer::DriverStore collect_driver_store(const protocol::updates::Depository& depository) {
  protocol::installer::DriverStore store;
  for (const protocol::updates::Depot& depot : depository.depots()) {
    const protocol::manifest::Manifest manifest = load_depot_manifest(depot);
    if (!manifest.has_installer()) continue;
    for (const protocol::installer::DriverPackage& package : manifest.installer().driver_packages()) {
      *store.add_driver_packages() = package;
    }
  }
  return store;
}

}  // namespace vexo::installer
