#pragma once
// Runs the program from a copy of itself, so that the installed file can be replaced while the
// copy runs: the copy goes to a new private folder (0700) under the temporary folder, is
// compared with the running executable by SHA-256, and only then started with the given
// arguments. Any thread; blocks while it copies.

#include <string>
#include <vector>

namespace vexo::updater {

// Copies the executable and starts the copy with the arguments (without waiting for it). False,
// after an Error entry, when the copy could not be made or differs, or the start failed:
// nothing is started then.
bool shadow_launch(const std::vector<std::string>& arguments);

}  // namespace vexo::updater
