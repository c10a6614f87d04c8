#include "winsys/uptime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

namespace {

TEST(Uptime, AgreesWithTheKernelsUptimeAndGivesAStableBootTime) {
  double seconds = 0;
  FILE* file = std::fopen("/proc/uptime", "r");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fscanf(file, "%lf", &seconds), 1);
  std::fclose(file);
  const std::uint64_t ticks = winsys::get_tick_count64();
  EXPECT_NEAR(static_cast<double>(ticks) / 1000.0, seconds, 2.0);
  const std::uint32_t boot = winsys::boot_time_seconds();
  EXPECT_NEAR(static_cast<double>(boot), static_cast<double>(std::time(nullptr)) - seconds, 2.0);
  EXPECT_LE(winsys::boot_time_seconds() - boot, 1u);
}

}  // namespace
