/*
 * Keeps a list of package names as JSON text in one registry value. merge_reboot_record reads the
 * stored list first, adds the names not yet in it and writes back only when something changed,
 * together with the time of the last boot. A value that is present but cannot be understood is
 * marked unreadable, which sets it apart from an absent one.
 */
#include "vexo/installer/reboot_record.h"

#include <algorithm>

#include "vexo/protocol/updates.pb.h"
#include "vexo/util/protobuf.h"
#include "vexo/util/registry_key.h"
#include "winsys/errors.h"
#include "winsys/registry.h"
#include "winsys/unicode.h"
#include "winsys/uptime.h"

namespace vexo::installer {

const char* const reboot_record_key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvanta\\KELDA";

namespace {

constexpr const char* reboot_value = "Reboot";
constexpr const char* boot_time_value = "last_reboot_time";

}  // namespace

reboot_record read_reboot_record() {
  reboot_record record;
  // Read at any length: a long list must not read as empty and be written over.
  winsys::registry_value value;
  if (winsys::registry_get_value(winsys::HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvanta\\KELDA", reboot_value, value) !=
      winsys::ERROR_SUCCESS) {
    return record;
  }
  const std::optional<std::u16string> wide = winsys::registry_string(value);
  const std::string text = wide ? winsys::utf16_to_utf8(*wide) : std::string();
  if (text.empty()) {
    // Data that is not a string counts as unreadable, while an empty string is just an empty list.
    record.unreadable = !value.data.empty() && !wide;
    return record;
  }
  protocol::updates::PackageNameList list;
  if (!util::protobuf::proto_from_json_string(text, &list, true)) {
    record.unreadable = true;
    return record;
  }
  record.names.assign(list.names().begin(), list.names().end());
  return record;
}

void merge_reboot_record(const std::vector<std::string>& names) {
  reboot_record record = read_reboot_record();
  // An unreadable value is replaced even when `names` is empty; whatever it held is not carried
  // over.
  bool changed = record.unreadable;
  for (const std::string& name : names) {
    if (std::find(record.names.begin(), record.names.end(), name) != record.names.end()) continue;
    record.names.push_back(name);
    changed = true;
  }
  if (!changed) return;
  protocol::updates::PackageNameList list;
  for (const std::string& name : record.names) list.add_names(name);
  const util::registry_key key(reboot_record_key);
  key.set_string(reboot_value, util::protobuf::to_string(list, false, false), true);
  key.set_dword(boot_time_value, winsys::boot_time_seconds(), true);
}

}  // namespace vexo::installer
