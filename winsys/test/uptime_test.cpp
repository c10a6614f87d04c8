#include "winsys/uptime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <thread>

namespace {

TEST(Uptime, AgreesWithTheKernelsUptimeAndBootTime) {
  double seconds = 0;
  FILE* file = std::fopen("/proc/uptime", "r");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fscanf(file, "%lf", &seconds), 1);
  std::fclose(file);
  const std::uint64_t ticks = winsys::get_tick_count64();
  EXPECT_NEAR(static_cast<double>(ticks) / 1000.0, seconds, 2.0);
  const std::uint32_t boot = winsys::boot_time_seconds();
  EXPECT_NEAR(static_cast<double>(boot), static_cast<double>(std::time(nullptr)) - seconds, 2.0);
}

// The boot time is the wall clock's second less the uptime's, read one after the other: where
// one has passed a second and the other not yet, it reads one more or one less. Over a little
// more than a second of reads both happen; it never moves further.
TEST(Uptime, TheBootTimeMovesByASecondAtMostEitherWay) {
  const std::int64_t first = winsys::boot_time_seconds();
  std::int64_t lowest = first;
  std::int64_t highest = first;
  const std::uint64_t until = winsys::get_tick_count64() + 1100;
  while (winsys::get_tick_count64() < until) {
    const std::int64_t boot = winsys::boot_time_seconds();
    lowest = std::min(lowest, boot);
    highest = std::max(highest, boot);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_LE(highest - lowest, 1);
  EXPECT_LE(first - lowest, 1);
  EXPECT_LE(highest - first, 1);
}

}  // namespace
