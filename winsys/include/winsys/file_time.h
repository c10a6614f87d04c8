#pragma once
// The system's file time: 100-nanosecond ticks since 1601-01-01 (UTC), split into two 32-bit
// halves as the system stores it. A plain value.

#include <cstdint>

namespace winsys {

struct filetime {
  std::uint32_t low_date_time = 0;
  std::uint32_t high_date_time = 0;
};

}  // namespace winsys
