#pragma once
// Services and facts about the machine: starting and stopping services (with their dependents)
// under the polling rules, the user at the console, the OS name and version texts, the platform
// name of update URLs, the machine identifier and the host name. Failures are results after Info
// or Error entries ("util"); nothing throws. The service functions block while they poll (up to
// the wait hints, or 30 s for a stop plus 30 s for its dependents). Any thread.

#include <string>

namespace vexo::util::platform {

// Starts a stopped service (waiting out a pending stop first); true once it is running. False
// when it cannot be opened or queried, is running already, or did not reach running within its
// wait hints.
bool start_service(const std::string& name);

// Stops the service and, first, the services that depend on it; true once it is stopped (or
// was already). False when it cannot be opened or queried, or is not stopped within 30 s.
bool stop_service(const std::string& name);

// Stops the active dependents of the service, each within 30 s in all; true when there are none
// or all stopped.
bool stop_dependent_services(const std::string& name);

// The user of the session at the physical console; empty when there is none.
std::string username();

std::string get_os_name();           // "Windows"
std::string get_os_short_version();  // "10.0", "8.1", "8.0", "7.0" or empty
// "10.0.<CurrentBuild>.<UBR>" on Windows 10 (a missing value leaves its part empty), else as
// get_os_short_version.
std::string get_os_version();
std::string platform_name();  // "win"

// The host identifier of the machine; empty after an Error entry when it cannot be had.
std::string get_machine_uuid();

// The host name (at most 31 bytes), read once and kept; empty while it cannot be read.
std::string get_hostname();

}  // namespace vexo::util::platform
