/*
 * Starts and stops services and reports facts about the machine, such as its user, system version,
 * host name and id. The service calls poll the service manager and block the calling thread with
 * sleeps until the wanted state, a failed query or a time limit. Starting judges progress by the
 * service's own checkpoint and wait hint, while stopping works against a fixed budget of 30
 * seconds. Stopping a service first tries to stop those that depend on it. The lookups of user,
 * machine id and host name return an empty string on failure.
 */
#include "vexo/util/platform/system.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

#include "../log.h"
#include "ostrel/util/SystemInfo.h"
#include "vexo/util/registry_key.h"
#include "vexo/windows/utf16.h"
#include "winsys/console_session.h"
#include "winsys/errors.h"
#include "winsys/os_version.h"
#include "winsys/service_manager.h"
#include "winsys/tick_clock.h"

namespace vexo::util::platform {
namespace {

constexpr std::uint32_t stop_budget_ms = 30000;
constexpr char current_version_key[] =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// A tenth of the wait hint, within 1 to 10 seconds.
std::uint32_t poll_interval(std::uint32_t wait_hint) {
  // A hint of 5000 gives 500, raised to 1000; 50000 gives 5000; 200000 gives 20000, cut to 10000.
  return std::clamp<std::uint32_t>(wait_hint / 10, 1000, 10000);
}

// Unsigned subtraction stays right when the 32-bit tick count wraps: from 0xFFFFFF00 to 0x100 is
// 512 ms.
std::uint32_t elapsed_since(std::uint32_t start) { return winsys::get_tick_count() - start; }

// Waits while the service stays in `pending`, as long as its checkpoint grows within each wait
// hint. False when a query failed or the wait hint passed without progress.
bool wait_while_pending(const std::string& name, winsys::service_status& status,
                        std::uint32_t pending, bool log_failures) {
  std::uint32_t start = winsys::get_tick_count();
  std::uint32_t checkpoint = status.checkpoint;
  // A service that is not in the pending state on entry passes at once. True tells only that the
  // state was left, not which one followed, so a caller that needs a certain state must check it.
  while (status.state == pending) {
    winsys::sleep_ms(poll_interval(status.wait_hint));
    const std::uint32_t code = winsys::query_service_status(name, status);
    if (code != winsys::ERROR_SUCCESS) {
      if (log_failures) VEXO_UTIL_LOG_INFO("QueryServiceStatusEx failed (%d)\n", static_cast<int>(code));
      return false;
    }
    // A service that left the pending state is done, whatever its (reset) checkpoint says.
    if (status.state != pending) break;
    if (status.checkpoint > checkpoint) {
      // Progress restarts the clock, so the total time is unbounded as long as the checkpoint
      // keeps growing within each hint.
      start = winsys::get_tick_count();
      checkpoint = status.checkpoint;
    } else if (elapsed_since(start) > status.wait_hint) {
      if (log_failures) VEXO_UTIL_LOG_INFO("Timeout waiting for service to stop\n");
      return false;
    }
  }
  return true;
}

// Polls once a second until the service stopped; false when a query fails or the budget that
// began at `start` is spent.
bool wait_until_stopped(const std::string& name, winsys::service_status& status, std::uint32_t start) {
  while (status.state != winsys::SERVICE_STOPPED) {
    winsys::sleep_ms(1000);
    if (winsys::query_service_status(name, status) != winsys::ERROR_SUCCESS) return false;
    if (status.state == winsys::SERVICE_STOPPED) return true;
    // Checked after the query, so even with the budget already spent the service gets one more
    // second and one more look.
    if (elapsed_since(start) > stop_budget_ms) return false;
  }
  return true;
}

}  // namespace

bool start_service(const std::string& name) {
  winsys::service_status status;
  if (winsys::open_service(name) != winsys::ERROR_SUCCESS ||
      winsys::query_service_status(name, status) != winsys::ERROR_SUCCESS) {
    return false;
  }
  if (status.state != winsys::SERVICE_STOPPED && status.state != winsys::SERVICE_STOP_PENDING) {
    VEXO_UTIL_LOG_INFO("Cannot start the service because it is already running, status is %d\n",
                       static_cast<int>(status.state));
    return false;
  }
  // A service that is still stopping has to finish before it can be started; one already stopped
  // passes straight through.
  if (!wait_while_pending(name, status, winsys::SERVICE_STOP_PENDING, true)) return false;
  if (winsys::start_service(name) != winsys::ERROR_SUCCESS ||
      winsys::query_service_status(name, status) != winsys::ERROR_SUCCESS) {
    return false;
  }
  // Only a service that reached running has started.
  return wait_while_pending(name, status, winsys::SERVICE_START_PENDING, false) &&
         status.state == winsys::SERVICE_RUNNING;
}

bool stop_service(const std::string& name) {
  // Taken before anything else, so time spent on a pending stop and on the dependents also counts
  // against the final wait.
  const std::uint32_t start = winsys::get_tick_count();
  if (winsys::open_service(name) != winsys::ERROR_SUCCESS) {
    VEXO_UTIL_LOG_INFO("Cannot open service %s\n", name.c_str());
    return false;
  }
  winsys::service_status status;
  if (winsys::query_service_status(name, status) != winsys::ERROR_SUCCESS) {
    VEXO_UTIL_LOG_INFO("Cannot query the service status of %s\n", name.c_str());
    return false;
  }
  if (status.state == winsys::SERVICE_STOPPED) {
    VEXO_UTIL_LOG_INFO("Cannot stop the service because it is already stopped\n");
    return true;
  }
  // A stop already under way is waited for first; if it completes, no stop request is sent from
  // here.
  while (status.state == winsys::SERVICE_STOP_PENDING) {
    VEXO_UTIL_LOG_INFO("service is stop pending\n");
    winsys::sleep_ms(poll_interval(status.wait_hint));
    if (winsys::query_service_status(name, status) != winsys::ERROR_SUCCESS) {
      VEXO_UTIL_LOG_INFO("Cannot query the service status\n");
      return false;
    }
    if (status.state == winsys::SERVICE_STOPPED) {
      VEXO_UTIL_LOG_INFO("service is finally stopped\n");
      return true;
    }
    if (elapsed_since(start) > stop_budget_ms) {
      VEXO_UTIL_LOG_INFO("service is stop pending for too long, time out\n");
      return false;
    }
  }
  // Dependents go first because the service manager refuses to stop a service while others that
  // depend on it are running. The result is not used here: the stop below is tried either way and
  // its own code decides.
  stop_dependent_services(name);
  if (winsys::stop_service(name, status) != winsys::ERROR_SUCCESS) return false;
  // Only a service that reached stopped has stopped.
  return wait_until_stopped(name, status, start);
}

bool stop_dependent_services(const std::string& name) {
  VEXO_UTIL_LOG_INFO("stop_dependent_services\n");
  // One budget covers the whole list, not each dependent. The first failure ends the run and
  // leaves the remaining dependents untouched.
  const std::uint32_t start = winsys::get_tick_count();
  std::vector<std::string> dependents;
  if (winsys::enum_dependent_services(name, dependents) != winsys::ERROR_SUCCESS) return false;
  if (dependents.empty()) {
    VEXO_UTIL_LOG_INFO("there is no dependent_services\n");
    return true;
  }
  for (const std::string& dependent : dependents) {
    winsys::service_status status;
    if (winsys::open_service(dependent) != winsys::ERROR_SUCCESS ||
        winsys::stop_service(dependent, status) != winsys::ERROR_SUCCESS ||
        !wait_until_stopped(dependent, status, start)) {
      return false;
    }
  }
  return true;
}

std::string username() {
  const std::uint32_t session = winsys::active_console_session_id();
  if (session == winsys::NO_CONSOLE_SESSION) {
    VEXO_UTIL_LOG_ERROR("  WTSGetActiveConsoleSessionId() says no current console!\n");
    return {};
  }
  std::u16string user;
  const std::uint32_t code = winsys::query_session_user_name(session, user);
  if (code != winsys::ERROR_SUCCESS) {
    VEXO_UTIL_LOG_ERROR("WTSQuerySessionInformation failed: error=%d\n", static_cast<int>(code));
    return {};
  }
  return windows::utf16_to_utf8(user.c_str());
}

std::string get_os_name() { return "Windows"; }

std::string get_os_short_version() {
  // Tested from newest to oldest, since each test also accepts later versions: 6.3 fails here and
  // gives 8.1, and anything below 6.1 gives an empty string. Early previews of Windows 10 reported
  // themselves as 6.4.
  if (winsys::is_windows_version_or_greater(10, 0, 0) || winsys::is_windows_version_or_greater(6, 4, 0)) {
    return "10.0";
  }
  if (winsys::is_windows_version_or_greater(6, 3, 0)) return "8.1";
  if (winsys::is_windows_version_or_greater(6, 2, 0)) return "8.0";
  if (winsys::is_windows_version_or_greater(6, 1, 0)) return "7.0";
  return {};
}

std::string get_os_version() {
  const std::string short_version = get_os_short_version();
  if (short_version != "10.0") return short_version;
  const registry_key key(current_version_key);
  // With build 19045 and a UBR of 3803 the result is 10.0.19045.3803.
  std::string version = "10.0." + key.get_string("CurrentBuild", 0) + ".";
  std::uint32_t revision = 0;
  if (key.get_dword("UBR", 0, revision)) version += std::to_string(revision);
  return version;
}

std::string platform_name() { return "win"; }

std::string get_machine_uuid() {
  try {
    const ostrel::util::SystemInfo info;
    return info.GetHostId();
  } catch (const std::exception& error) {
    VEXO_UTIL_LOG_ERROR("Error retrieving the machine UUID: %s\n", error.what());
    return {};
  }
}

std::string get_hostname() {
  static std::mutex mutex;
  static std::string cache;
  const std::lock_guard<std::mutex> lock(mutex);
  // Only a successful lookup fills the cache, so a failure is tried again on the next call, while
  // a later change of host name goes unnoticed. The lock covers both the check and the fill.
  if (cache.empty()) {
    char buffer[32] = {};
    if (::gethostname(buffer, sizeof buffer) == 0) {
      buffer[sizeof buffer - 1] = '\0';
      cache = buffer;
    }
  }
  return cache;
}

}  // namespace vexo::util::platform
