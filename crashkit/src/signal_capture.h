#pragma once
// The in-process half of crash capture: handlers for the crash signals (SIGSEGV, SIGABRT, SIGBUS,
// SIGFPE, SIGILL, SIGTRAP, SIGSYS) that record the signal, its code and address, the thread and
// the time in the shared crash state, then hand the signal on to the handler that was there
// before, or to the default action, so the process still dies as it would have. The handlers do
// only async-signal-safe work. Process-wide: one state is armed at a time; arm and disarm may be
// called from any thread, never both at once.

#include "crashkit/crash_state.h"

namespace crashkit {
namespace signal_capture {

// Installs the handlers, recording into state; false when another state is armed.
bool arm(crash_state::header* state);
// Removes them (where still installed) and forgets the state, when state is the one armed.
void disarm(crash_state::header* state);

}  // namespace signal_capture
}  // namespace crashkit
