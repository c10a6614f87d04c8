#pragma once
// The registry record of a pending system restart under the product key (reboot_values_key):
// "Reboot" holds the JSON form of a PackageNameList (the packages that need the
// restart) and "last_reboot_time" the boot time (seconds since 1970, UTC) of the system start
// during which it was written. The installer writes both; the updates endpoint reads them and
// clears them once the system has restarted. Stateless: any thread.

#include <cstdint>

#include "vexo/protocol/updates.pb.h"

namespace vexo::updates {

extern const char* const reboot_values_key;

// Deletes "Reboot" and then "last_reboot_time" when "last_reboot_time" can be read and lies
// more than 5 seconds before boot_time; otherwise (also without "last_reboot_time") nothing.
// Failed deletions are ignored.
void clear_stale_reboot_values(std::int64_t boot_time);

// True when one of the requested names is (byte for byte) a name stored in "Reboot". A missing,
// unreadable or malformed value counts as an empty list.
bool is_reboot_pending(const protocol::updates::PackageNameList& requested);

}  // namespace vexo::updates
