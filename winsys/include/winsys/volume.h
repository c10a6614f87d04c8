#pragma once
// The serial number of the system volume (Windows gives a volume a random serial when it is
// formatted). This machine's installation id stands in for it: the first 32 bits of
// /etc/machine-id, else of D-Bus's /var/lib/dbus/machine-id. A machine with neither (a bare
// container) gets a random serial kept under the machine root, made once. Thread-safe; the
// same value for every process of the machine root.

#include <cstdint>

namespace winsys {

// False on failure with errno set, so winsys::last_error () gives the Windows code (13 for a
// machine id that is not hexadecimal).
bool volume_serial_number(std::uint32_t& serial);

}  // namespace winsys
