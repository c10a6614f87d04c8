#include "vexo/updates/reboot_values.h"

#include <algorithm>
#include <string>

#include "vexo/installer/reboot_record.h"
#include "vexo/util/registry_key.h"

namespace vexo::updates {

namespace {

constexpr char reboot_value[] = "Reboot";
constexpr char last_reboot_time_value[] = "last_reboot_time";
// A record written up to this many seconds before the computed boot time still belongs to this
// system start: the boot time is computed from two clocks read one after the other.
constexpr std::int64_t boot_time_tolerance = 5;

}  // namespace

void clear_stale_reboot_values(std::int64_t boot_time) {
  const util::registry_key key(installer::reboot_record_key);
  std::uint32_t written_at = 0;
  if (!key.get_dword(last_reboot_time_value, 0, written_at)) return;
  if (boot_time - static_cast<std::int64_t>(written_at) <= boot_time_tolerance) return;
  key.delete_value(reboot_value);
  key.delete_value(last_reboot_time_value);
}

bool is_reboot_pending(const protocol::updates::PackageNameList& requested) {
  const std::vector<std::string> stored = installer::read_reboot_record().names;
  return std::any_of(requested.names().begin(), requested.names().end(), [&](const std::string& name) {
    return std::find(stored.begin(), stored.end(), name) != stored.end();
  });
}

}  // namespace vexo::updates
