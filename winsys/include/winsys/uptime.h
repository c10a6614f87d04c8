#pragma once
// How long the machine has been running: the 64-bit millisecond count of the system's start
// (never wraps, counts suspended time), and the boot time the reboot record keeps. Any thread.

#include <cstdint>

namespace winsys {

// Milliseconds since the machine started.
std::uint64_t get_tick_count64();

// The machine's boot time: the current UTC time in whole seconds since 1970 minus the uptime in
// whole seconds (milliseconds / 1000, truncated), as its low 32 bits.
std::uint32_t boot_time_seconds();

}  // namespace winsys
