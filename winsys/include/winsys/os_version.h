#pragma once
// The version of the system this machine stands in for, kept in <root>/system/os_version.json
// ({"major": 10, "minor": 0, "service_pack_major": 0}); without the file it is Windows 10 (10.0,
// no service pack). The build number and update revision live where Windows keeps them, as the
// values "CurrentBuild" (string) and "UBR" (32-bit) of
// HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion. Thread-safe.

#include <cstdint>
#include <string>

namespace winsys {

struct os_version {
  std::uint32_t major = 10;
  std::uint32_t minor = 0;
  std::uint32_t service_pack_major = 0;
};

// The system's version; Windows 10 also when the file cannot be read.
os_version get_os_version_info();

// True when the system's major, minor and service-pack versions, compared in that order, are at
// least the given ones.
bool is_windows_version_or_greater(std::uint32_t major, std::uint32_t minor,
                                   std::uint32_t service_pack_major);

// Sets the version, and the build and update revision in the registry (an empty build leaves
// both values out). False when a write failed.
bool set_os_version(const os_version& version, const std::string& build, std::uint32_t revision);

}  // namespace winsys
