#pragma once
// The reboot record: the names of the driver packages after whose installation the machine must
// restart, kept in the registry ("Reboot" and "last_reboot_time" under
// HKEY_LOCAL_MACHINE\SOFTWARE\Corvanta\KELDA, native view) so that it outlives the process. The
// installer merges names into it; the updates endpoint reads it and clears it after a restart.
// The record is rewritten whole each time. Stateless: any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace vexo::installer {

// "HKEY_LOCAL_MACHINE\SOFTWARE\Corvanta\KELDA"
extern const char* const reboot_record_key;

struct reboot_record {
  std::vector<std::string> names;
  // True when "Reboot" held text (of any length) that is not a package-name list.
  bool unreadable = false;
};

// The names kept; a missing value gives none.
reboot_record read_reboot_record();

// Appends each name not yet kept (exact comparison), in order. When one was appended, or the
// value held text that is not a list, writes "Reboot" (compact JSON, "{}" for no names) and
// then "last_reboot_time" (the machine's boot time), creating the key when missing.
void merge_reboot_record(const std::vector<std::string>& names);

}  // namespace vexo::installer
