#pragma once
// The driver store of this machine: driver packages installed from their INF files, kept in
// <root>/drivers/store.json with a copy of each INF as <root>/C/Windows/INF/oem<N>.inf, written
// whole under a lock so threads and processes share it. A package is known by the full path of
// the INF it came from (after the drive mapping). Whether a package asks for a restart comes
// from its INF (winsys/inf_file.h). Every request is recorded (driver_store_requests).
// Results are Windows codes. Thread-safe.

#include <cstdint>
#include <string>
#include <vector>

namespace winsys {

constexpr std::uint32_t DRIVER_PACKAGE_REPAIR = 0x1;
constexpr std::uint32_t DRIVER_PACKAGE_SILENT = 0x2;
constexpr std::uint32_t DRIVER_PACKAGE_FORCE = 0x4;
constexpr std::uint32_t DRIVER_PACKAGE_DELETE_FILES = 0x20;
constexpr std::uint32_t ERROR_DRIVER_PACKAGE_NOT_IN_STORE = 0xE000020Bu;

struct driver_package_entry {
  std::string inf;        // the source INF's full Linux path
  std::string published;  // the store's copy, a Windows path ("C:\Windows\INF\oem0.inf")
  std::uint32_t flags = 0;  // of the last install
};

// The store's copy of the package installed from this INF; ERROR_DRIVER_PACKAGE_NOT_IN_STORE
// when there is none.
std::uint32_t driver_package_get_path(const std::string& inf_path, std::string& store_path);

// Adds the package, or replaces it when it is in the store already. The INF must exist and be
// readable as by read_inf_file (its code otherwise). `need_reboot` is the INF's restart wish.
std::uint32_t driver_package_install(const std::string& inf_path, std::uint32_t flags, bool& need_reboot);

// Removes the package and its copy.
std::uint32_t driver_package_uninstall(const std::string& inf_path, std::uint32_t flags, bool& need_reboot);

// The packages in the store, in the order they were first installed.
std::uint32_t list_driver_packages(std::vector<driver_package_entry>& packages);

// What was asked of the store, oldest first: "install <inf> 0x<flags>" and "uninstall <inf>
// 0x<flags>" (inf as given), accepted or refused. At most the latest 10,000 of this process.
std::vector<std::string> driver_store_requests();
void clear_driver_store_requests();

// <root>/drivers/store.json
std::string driver_store_file();

}  // namespace winsys
