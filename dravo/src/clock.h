#pragma once
// The two time stamps of a record: monotonic and wall-clock microseconds. Tests replace the
// sources before anything is logged; afterwards any thread may read them.

#include <cstdint>

namespace dravo::detail {

using time_source = std::uint64_t (*)();

std::uint64_t monotonic_microseconds();
// Since 1970-01-01 UTC.
std::int64_t wall_microseconds();

// Null restores the system's clocks.
void set_time_sources(time_source monotonic, time_source wall);

}  // namespace dravo::detail
