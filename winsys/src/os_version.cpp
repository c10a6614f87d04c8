/*
 * Keeps an emulated Windows version in a JSON file and answers version checks from it. Setting the
 * version writes that file first and then brings the CurrentBuild and UBR registry values in line,
 * so a registry failure returns false with the new version already stored.
 */
#include "winsys/os_version.h"

#include <nlohmann/json.hpp>
#include <tuple>

#include "machine_files.h"
#include "winsys/errors.h"
#include "winsys/machine_root.h"
#include "winsys/registry.h"
#include "winsys/unicode.h"

namespace winsys {
namespace {

constexpr char current_version_key[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

std::string version_file() { return machine_root() + "/system/os_version.json"; }

}  // namespace

os_version get_os_version_info() {
  os_version version;
  std::string text;
  if (!read_file(version_file(), text)) return version;
  try {
    const nlohmann::json file = nlohmann::json::parse(text);
    // Filled apart from the result: if a member is absent or of the wrong type, the exception
    // leaves `version` at its defaults instead of half read.
    os_version read;
    read.major = file.at("major").get<std::uint32_t>();
    read.minor = file.at("minor").get<std::uint32_t>();
    read.service_pack_major = file.value("service_pack_major", 0u);
    version = read;
  } catch (const nlohmann::json::exception&) {
  }
  return version;
}

bool is_windows_version_or_greater(std::uint32_t major, std::uint32_t minor,
                                   std::uint32_t service_pack_major) {
  const os_version version = get_os_version_info();
  // Tuples compare from the left: 6.1 with service pack 1 is below 6.2 with none, because 1 < 2
  // settles it before the service packs are looked at.
  return std::tie(version.major, version.minor, version.service_pack_major) >=
         std::tie(major, minor, service_pack_major);
}

bool set_os_version(const os_version& version, const std::string& build, std::uint32_t revision) {
  const nlohmann::json file{{"major", version.major},
                            {"minor", version.minor},
                            {"service_pack_major", version.service_pack_major}};
  if (!make_folders(machine_root() + "/system", 0755) ||
      !replace_file(version_file(), file.dump() + "\n", 0644)) {
    return false;
  }
  const std::optional<std::u16string> build_text = utf8_to_utf16(build);
  // An empty build removes both values and succeeds; a build that is not UTF-8 removes them too
  // but returns false. The codes of the deletes are ignored, since a value may already be absent.
  if (build.empty() || !build_text) {
    registry_delete_value(HKEY_LOCAL_MACHINE, current_version_key, "CurrentBuild");
    registry_delete_value(HKEY_LOCAL_MACHINE, current_version_key, "UBR");
    return build.empty();
  }
  return registry_create_key(HKEY_LOCAL_MACHINE, current_version_key) == ERROR_SUCCESS &&
         registry_set_value(HKEY_LOCAL_MACHINE, current_version_key, "CurrentBuild",
                            make_registry_string(*build_text)) == ERROR_SUCCESS &&
         registry_set_value(HKEY_LOCAL_MACHINE, current_version_key, "UBR",
                            make_registry_dword(revision)) == ERROR_SUCCESS;
}

}  // namespace winsys
