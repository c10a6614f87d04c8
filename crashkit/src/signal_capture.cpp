#include "signal_capture.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <iterator>

namespace crashkit {
namespace signal_capture {
namespace {

constexpr int crash_signals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

// Process-wide by nature: signal dispositions belong to the process.
std::atomic<crash_state::header*> armed{nullptr};
struct sigaction previous[std::size(crash_signals)];

int index_of(int number) {
  for (std::size_t i = 0; i < std::size(crash_signals); ++i) {
    if (crash_signals[i] == number) return static_cast<int>(i);
  }
  return -1;
}

void record(crash_state::header* state, int number, const siginfo_t* info) {
  // A forked copy of the process shares the memory but is not the process being watched.
  if (state->owner_pid != getpid()) return;
  std::uint32_t expected = crash_state::no_crash;
  if (!__atomic_compare_exchange_n(&state->crashed, &expected, crash_state::recording, false,
                                   __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
    return;  // another thread crashed first
  }
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  crash_state::crash_record& crash = state->crash;
  crash.signal = number;
  crash.code = info != nullptr ? info->si_code : 0;
  crash.address = info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
  crash.pid = getpid();
  crash.tid = static_cast<std::int32_t>(syscall(SYS_gettid));
  crash.seconds = now.tv_sec;
  crash.nanoseconds = now.tv_nsec;
  __atomic_store_n(&state->crashed, crash_state::recorded, __ATOMIC_RELEASE);
}

void on_crash_signal(int number, siginfo_t* info, void*) {
  const int saved_errno = errno;
  if (crash_state::header* state = armed.load(std::memory_order_acquire)) {
    record(state, number, info);
  }
  const int slot = index_of(number);
  if (slot >= 0) sigaction(number, &previous[slot], nullptr);
  // A fault repeats itself on return and now meets the previous disposition; a signal that was
  // sent (kill, raise, abort) must be raised again. It is blocked here, so it lands on return.
  if (info == nullptr || info->si_code <= 0) raise(number);
  errno = saved_errno;
}

}  // namespace

bool arm(crash_state::header* state) {
  crash_state::header* expected = nullptr;
  if (!armed.compare_exchange_strong(expected, state)) return false;
  struct sigaction action = {};
  action.sa_sigaction = on_crash_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(crash_signals); ++i) {
    sigaction(crash_signals[i], &action, &previous[i]);
  }
  return true;
}

void disarm(crash_state::header* state) {
  if (armed.load() != state) return;
  for (std::size_t i = 0; i < std::size(crash_signals); ++i) {
    struct sigaction current = {};
    sigaction(crash_signals[i], nullptr, &current);
    // Whoever installed a handler after ours keeps it.
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == on_crash_signal) {
      sigaction(crash_signals[i], &previous[i], nullptr);
    }
  }
  armed.store(nullptr);
}

}  // namespace signal_capture
}  // namespace crashkit
