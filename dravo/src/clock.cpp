/*
 * Reads the time through two replaceable function pointers, one per clock, each held in an atomic
 * so that a swap in one thread cannot tear a read in another.
 */
#include "clock.h"

#include <atomic>
#include <ctime>

namespace dravo::detail {

namespace {

std::uint64_t read_clock(clockid_t id) {
  timespec now{};
  ::clock_gettime(id, &now);
  // Part microseconds are dropped: 2 s and 345,678 ns give 2,000,345.
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

std::uint64_t system_monotonic() { return read_clock(CLOCK_MONOTONIC); }
std::uint64_t system_wall() { return read_clock(CLOCK_REALTIME); }

std::atomic<time_source> monotonic_source{system_monotonic};
std::atomic<time_source> wall_source{system_wall};

}  // namespace

std::uint64_t monotonic_microseconds() { return monotonic_source.load()(); }
std::int64_t wall_microseconds() { return static_cast<std::int64_t>(wall_source.load()()); }

void set_time_sources(time_source monotonic, time_source wall) {
  monotonic_source = monotonic != nullptr ? monotonic : system_monotonic;
  wall_source = wall != nullptr ? wall : system_wall;
}

}  // namespace dravo::detail
