#pragma once
// The system's 32-bit millisecond tick count and sleeping, with a virtual clock for tests: once
// switched on (for the whole process), sleeping only advances the tick count, so waits of
// seconds, time-outs and the count's wrap-around run at once. Thread-safe.

#include <cstdint>

namespace winsys {

// Milliseconds since the system started, wrapping around after 49.7 days.
std::uint32_t get_tick_count();

// Blocks the calling thread for the time, or advances the virtual clock by it.
void sleep_ms(std::uint32_t milliseconds);

// Switches the virtual clock on at `start`, or back to the real one.
void use_virtual_tick_clock(std::uint32_t start);
void use_real_tick_clock();

}  // namespace winsys
