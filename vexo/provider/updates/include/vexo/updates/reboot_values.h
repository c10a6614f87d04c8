#pragma once
// What the updates endpoint does with the installer's reboot record ("Reboot", the packages
// whose installation needs a restart, and "last_reboot_time", the boot time of the system start
// during which it was written): it answers whether a package waits for a restart, and clears the
// record once the system has restarted. Stateless: any thread.

#include <cstdint>

#include "vexo/protocol/updates.pb.h"

namespace vexo::updates {

// Deletes "Reboot" and then "last_reboot_time" when "last_reboot_time" can be read and lies
// more than 5 seconds before boot_time; otherwise (also without "last_reboot_time") nothing.
// Failed deletions are ignored.
void clear_stale_reboot_values(std::int64_t boot_time);

// True when one of the requested names is (byte for byte) a name the record keeps. A missing,
// unreadable or malformed record counts as an empty list.
bool is_reboot_pending(const protocol::updates::PackageNameList& requested);

}  // namespace vexo::updates
