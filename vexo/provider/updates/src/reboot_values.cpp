#include "vexo/updates/reboot_values.h"

#include <algorithm>
#include <string>

#include "vexo/util/protobuf.h"
#include "vexo/util/registry_key.h"

namespace vexo::updates {

const char* const reboot_values_key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvanta\\KELDA";

namespace {

constexpr char reboot_value[] = "Reboot";
constexpr char last_reboot_time_value[] = "last_reboot_time";
// A record written up to this many seconds before the computed boot time still belongs to this
// system start: the boot time is computed from two clocks read one after the other.
constexpr std::int64_t boot_time_tolerance = 5;

}  // namespace

void clear_stale_reboot_values(std::int64_t boot_time) {
  const util::registry_key key(reboot_values_key);
  std::uint32_t written_at = 0;
  if (!key.get_dword(last_reboot_time_value, 0, written_at)) return;
  if (boot_time - static_cast<std::int64_t>(written_at) <= boot_time_tolerance) return;
  key.delete_value(reboot_value);
  key.delete_value(last_reboot_time_value);
}

bool is_reboot_pending(const protocol::updates::PackageNameList& requested) {
  const std::string text = util::registry_key(reboot_values_key).get_string(reboot_value, 0);
  protocol::updates::PackageNameList stored;
  if (text.empty() || !util::protobuf::proto_from_json_string(text, &stored, true)) stored.Clear();
  return std::any_of(requested.names().begin(), requested.names().end(), [&](const std::string& name) {
    return std::find(stored.names().begin(), stored.names().end(), name) != stored.names().end();
  });
}

}  // namespace vexo::updates
