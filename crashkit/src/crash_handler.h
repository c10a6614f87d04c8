#pragma once
// The crash handler's work, run by its executable with the descriptors handler_process places:
// reports ready, waits until the watched process (its parent) ends or lets it go, and when the
// process died of a crash signal, with consent, writes the crash report to the outbox and tries
// once to send it (what fails is sent by the kit's next start). Single-threaded.

namespace crashkit {

// Returns the process exit code: 0 when done (report or not), non-zero when the inputs are
// unusable.
int run_crash_handler();

}  // namespace crashkit
