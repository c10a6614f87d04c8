#pragma once
// The product's Windows services and per-user agents: creating a service (own process or kernel
// driver) that starts automatically, restarts after a failure and may be started by everybody,
// starting it and waiting for it under its wait hints, removing it (stop with a time limit,
// then delete), and the agents' values in the current user's Run key. Every failure is logged
// on the channel "installer" and ends only the operation at hand; nothing is returned.
// Stateless: any thread; the waits block the caller.

#include <cstdint>
#include <string>

namespace vexo::windows {

void install_service(const std::string& name, const std::string& display_name, const std::string& command,
                     bool kernel_driver);
// Starts a stopped service (waiting out a pending stop first) and waits while it starts.
void start_service(const std::string& name);
// Gives the SID (string form) exactly `access` on the service.
void add_permissions_to_service(const std::string& name, const std::string& sid, std::uint32_t access);
// Stops the service (waiting at most stop_wait_limit_ms) and deletes it.
void uninstall_service(const std::string& name);
constexpr std::uint32_t stop_wait_limit_ms = 30000;

// The poll interval of a wait: a tenth of the wait hint, within 1 to 10 seconds.
std::uint32_t poll_interval_ms(std::uint32_t wait_hint);

// "HKEY_CURRENT_USER\SOFTWARE\Microsoft\Windows\CurrentVersion\Run"
extern const char* const run_key;
// Sets the agent's Run value when the Run key exists (it is never created).
void install_agent(const std::string& name, const std::string& command);
void uninstall_agent(const std::string& name);

}  // namespace vexo::windows
