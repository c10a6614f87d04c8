/*
 * Installs, starts and removes services through the service manager, and per-user agents through
 * values in the registry's Run key. install_service creates the service, sets its access and
 * restart rule and then calls start_service, which waits out pending states with wait_while.
 * uninstall_service asks for a stop, waits for a limited time and deletes the service in any case.
 * Failures of service calls are logged and not returned, so callers cannot tell from a return
 * value whether a step worked.
 */
#include "vexo/installer/windows_services.h"

#include <algorithm>

#include "log.h"
#include "vexo/util/registry_key.h"
#include "winsys/errors.h"
#include "winsys/service_manager.h"
#include "winsys/tick_clock.h"

namespace vexo::windows {

const char* const run_key = "HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

namespace {

constexpr std::uint32_t restart_delay_ms = 5000;

unsigned long code_of(std::uint32_t code) { return static_cast<unsigned long>(code); }

bool query(const std::string& name, winsys::service_status& status) {
  const std::uint32_t code = winsys::query_service_status(name, status);
  if (code != winsys::ERROR_SUCCESS) VEXO_INSTALLER_LOG_ERROR("QueryServiceStatusEx failed (%d)\n", static_cast<int>(code));
  return code == winsys::ERROR_SUCCESS;
}

// Waits while the service stays in `pending`, as long as its check point moves within its wait
// hint. False when a query failed; `timed_out` tells whether the hint ran out.
bool wait_while(const std::string& name, std::uint32_t pending, winsys::service_status& status, bool& timed_out) {
  // The caller must have filled status by a query first, since its state, check point and wait
  // hint are used before the first query here.
  timed_out = false;
  std::uint32_t start = winsys::get_tick_count();
  std::uint32_t checkpoint = status.checkpoint;
  while (status.state == pending) {
    winsys::sleep_ms(poll_interval_ms(status.wait_hint));
    if (!query(name, status)) return false;
    // A higher check point shows that the service is getting on, so the wait hint is counted
    // afresh from now.
    if (status.checkpoint > checkpoint) {
      start = winsys::get_tick_count();
      checkpoint = status.checkpoint;
    } else if (winsys::get_tick_count() - start > status.wait_hint) {
      timed_out = true;
      return true;
    }
  }
  return true;
}

}  // namespace

// A tenth of the hint, held between 1 and 10 seconds: 3000 gives 1000, 50000 gives 5000 and 200000
// gives 10000. A hint of zero therefore still leaves a pause between queries.
std::uint32_t poll_interval_ms(std::uint32_t wait_hint) { return std::clamp(wait_hint / 10, 1000u, 10000u); }

void install_service(const std::string& name, const std::string& display_name, const std::string& command,
                     bool kernel_driver) {
  VEXO_INSTALLER_LOG_INFO("Creating service %s with path %s and display %s\n", name.c_str(), command.c_str(),
                          display_name.c_str());
  winsys::service_description service;
  service.name = name;
  service.display_name = display_name;
  service.image_path = command;
  service.service_type = kernel_driver ? winsys::SERVICE_KERNEL_DRIVER : winsys::SERVICE_WIN32_OWN_PROCESS;
  service.start_type = winsys::SERVICE_AUTO_START;
  service.error_control = winsys::SERVICE_ERROR_NORMAL;
  if (const std::uint32_t code = winsys::create_service(service); code != winsys::ERROR_SUCCESS) {
    VEXO_INSTALLER_LOG_ERROR("CreateService failed w/err 0x%08lx\n", code_of(code));
    // Without a created service there is nothing to configure or start, so the later steps are
    // left out.
    return;
  }
  VEXO_INSTALLER_LOG_INFO("%s is installed.\n", name.c_str());
  // S-1-1-0 is the well-known identifier of Everyone; the right passed here is to start the
  // service, not to stop it.
  add_permissions_to_service(name, "S-1-1-0", winsys::SERVICE_START_ACCESS);
  // Set before the first start, so the restart rule already holds if that run fails.
  winsys::set_service_failure_actions(name, winsys::INFINITE_PERIOD, {{winsys::SC_ACTION_RESTART, restart_delay_ms}});
  VEXO_INSTALLER_LOG_INFO("%s is set to automatically restart after %d milliseconds.\n", name.c_str(),
                          static_cast<int>(restart_delay_ms));
  start_service(name);
}

void start_service(const std::string& name) {
  winsys::service_status status;
  if (!query(name, status)) return;
  if (status.state != winsys::SERVICE_STOPPED && status.state != winsys::SERVICE_STOP_PENDING) {
    VEXO_INSTALLER_LOG_INFO("Cannot start the service because it is already running, status is %d\n",
                            static_cast<int>(status.state));
    return;
  }
  bool timed_out = false;
  // A service that is still stopping cannot be started yet. For one already stopped this returns
  // at once.
  if (!wait_while(name, winsys::SERVICE_STOP_PENDING, status, timed_out)) return;
  if (timed_out) {
    VEXO_INSTALLER_LOG_ERROR("Timeout waiting for service to stop\n");
    return;
  }
  if (const std::uint32_t code = winsys::start_service(name); code != winsys::ERROR_SUCCESS) {
    VEXO_INSTALLER_LOG_ERROR("StartService failed (%d)\n", static_cast<int>(code));
    return;
  }
  VEXO_INSTALLER_LOG_INFO("Service start pending...\n");
  // status still holds the stopped state from before the start, and wait_while would return at
  // once without this fresh query.
  if (!query(name, status)) return;
  // The result and timed_out are not looked at, because the state reached decides the message
  // below in either case.
  wait_while(name, winsys::SERVICE_START_PENDING, status, timed_out);
  if (status.state == winsys::SERVICE_RUNNING) {
    VEXO_INSTALLER_LOG_INFO("Service started successfully.\n");
  } else {
    VEXO_INSTALLER_LOG_ERROR("Service not started. \nCurrent State: %d\nExit Code: %d\nCheck Point: %d\nWait Hint: %d\n",
                             static_cast<int>(status.state), static_cast<int>(status.exit_code),
                             static_cast<int>(status.checkpoint),
                             static_cast<int>(status.wait_hint));
  }
}

void add_permissions_to_service(const std::string& name, const std::string& sid, std::uint32_t access) {
  if (const std::uint32_t code = winsys::set_service_access(name, {sid, access}); code != winsys::ERROR_SUCCESS) {
    VEXO_INSTALLER_LOG_ERROR("SetServiceObjectSecurity failed w/err 0x%08lx\n", code_of(code));
  }
}

void uninstall_service(const std::string& name) {
  // Serves as a check that the service can be opened; if not, neither stop nor delete is tried.
  if (const std::uint32_t code = winsys::open_service(name); code != winsys::ERROR_SUCCESS) {
    VEXO_INSTALLER_LOG_ERROR("OpenService failed w/err 0x%08lx\n", code_of(code));
    return;
  }
  winsys::service_status status;
  // A refused stop, as for a service that is not running, skips the wait and goes straight to the
  // deletion.
  if (winsys::stop_service(name, status) == winsys::ERROR_SUCCESS) {
    VEXO_INSTALLER_LOG_INFO("Stopping %s.\n", name.c_str());
    // A service that never stops must not hold the uninstallation up for ever.
    const std::uint32_t start = winsys::get_tick_count();
    while (status.state == winsys::SERVICE_STOP_PENDING && winsys::get_tick_count() - start < stop_wait_limit_ms) {
      winsys::sleep_ms(1000);
      // A failed query ends the wait only; the deletion below is still tried.
      if (winsys::query_service_status(name, status) != winsys::ERROR_SUCCESS) break;
    }
    if (status.state == winsys::SERVICE_STOPPED) {
      VEXO_INSTALLER_LOG_INFO("\n%s is stopped.\n", name.c_str());
    } else {
      VEXO_INSTALLER_LOG_ERROR("\n%s failed to stop.\n", name.c_str());
    }
  }
  // Tried even when the service did not stop: Windows then marks it for deletion and removes it
  // once it has stopped and its handles are closed.
  if (const std::uint32_t code = winsys::delete_service(name); code == winsys::ERROR_SUCCESS) {
    VEXO_INSTALLER_LOG_INFO("%s is removed.\n", name.c_str());
  } else {
    VEXO_INSTALLER_LOG_ERROR("DeleteService failed w/err 0x%08lx\n", code_of(code));
  }
}

void install_agent(const std::string& name, const std::string& command) {
  VEXO_INSTALLER_LOG_INFO("Creating user service (agent) %s with path %s\n", name.c_str(), command.c_str());
  // Writes the command under the current user's Run key, so Windows starts it at that user's next
  // logon; nothing is started now.
  util::registry_key(run_key).set_string(name, command, false);
}

// Removes only the start at logon; an agent that is already running goes on until something else
// ends it.
void uninstall_agent(const std::string& name) { util::registry_key(run_key).delete_value(name); }

}  // namespace vexo::windows
