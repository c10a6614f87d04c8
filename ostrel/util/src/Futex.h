#pragma once
// Sleeping on a 32-bit word with the kernel's futex, for the library's own blocking primitives.
// Private to the library. A wake may reach a word whose waiter has already left (it returned on
// seeing the word change before the wake came); futex waiters always test their word again, so
// such a wake is harmless.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <optional>

#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

static_assert(sizeof(std::atomic<ui32>) == sizeof(ui32), "a futex word is a plain 32-bit word");

// Sleeps while word holds expected, until woken (spuriously too) or until the deadline on the
// steady (monotonic) clock passes. False once the deadline has passed.
inline bool FutexWait(const std::atomic<ui32>& word, ui32 expected,
                      const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  timespec until{};
  if (deadline) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    if (ns > 0) {
      until.tv_sec = static_cast<time_t>(ns / 1000000000);
      until.tv_nsec = static_cast<long>(ns % 1000000000);
    }
  }
  // The bitset form takes an absolute time on the monotonic clock, the steady clock's.
  const long result = syscall(SYS_futex, &word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected,
                              deadline ? &until : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  return result == 0 || errno != ETIMEDOUT;
}

// Wakes up to count threads sleeping on word.
inline void FutexWake(const std::atomic<ui32>& word, int count = INT_MAX) {
  syscall(SYS_futex, &word, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count, nullptr, nullptr, 0);
}

}  // namespace util
}  // namespace ostrel
