/*
 * Millisecond tick counter and matching sleep, which can be switched to a virtual clock where
 * sleeping returns at once and just moves the counter on.
 */
#include "winsys/tick_clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace winsys {
namespace {

std::atomic<bool> virtual_clock{false};
std::atomic<std::uint32_t> virtual_ticks{0};

}  // namespace

std::uint32_t get_tick_count() {
  if (virtual_clock.load()) return virtual_ticks.load();
  const auto since_boot = std::chrono::steady_clock::now().time_since_epoch();
  // Wraps to 0 after 2^32 milliseconds, about 49.7 days.
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_boot).count());
}

void sleep_ms(std::uint32_t milliseconds) {
  if (virtual_clock.load()) {
    virtual_ticks.fetch_add(milliseconds);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void use_virtual_tick_clock(std::uint32_t start) {
  // Stored before the switch, so that no reader sees the virtual clock without its start value.
  virtual_ticks.store(start);
  virtual_clock.store(true);
}

void use_real_tick_clock() { virtual_clock.store(false); }

}  // namespace winsys
