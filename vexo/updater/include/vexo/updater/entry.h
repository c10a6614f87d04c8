#pragma once
// The program entry of nimbra_updater: prepares the process (locale, crash reporting, feature
// flags, console, logging, configured paths), then does what the first switch found asks
// (--shadow, --uninstall [--full], --install, --run-as-service) or logs the help text, and ends
// in exit_process. Runs on the main thread, once per process.
//
// Exit codes: 0 when the action succeeded (the help text included); 1 when it failed (the copy
// of --shadow, the installer, or the service: its dispatcher could not run or its start failed)
// or when exit_process failed.

#include <cstdint>

namespace vexo::updater {

int entry(int argc, char** argv);

// Deletes the process-wide feature flags and crash-reporting front and flushes the log; the
// code, or 1 when any of this threw.
std::uint32_t exit_process(std::uint32_t code);

}  // namespace vexo::updater
