#pragma once
// The service control manager of this machine: a service database under the machine root
// (<root>/services/services.json, written whole under a lock, so threads and processes share it)
// with each service's status, its dependencies and how it moves. Nothing runs: a start or stop
// request puts the service at the first status of its start or stop script, and every status
// query moves it one status further (the last one stays), so a test scripts pending phases,
// checkpoints, wait hints and services that never finish. Without a script a started service is
// running and a stopped one stopped at once. Every request is recorded (service_requests).
//
// Results are Windows codes: ERROR_SUCCESS, ERROR_SERVICE_DOES_NOT_EXIST,
// ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_NOT_ACTIVE, ERROR_SERVICE_DISABLED,
// ERROR_DEPENDENT_SERVICES_RUNNING, ERROR_SERVICE_EXISTS, ERROR_INVALID_NAME, ERROR_BADDB for a
// database file that is not valid, the code of a failed file operation or of an injected
// failure. Thread-safe.

#include <cstdint>
#include <string>
#include <vector>

namespace winsys {

enum service_state : std::uint32_t {
  SERVICE_STOPPED = 1,
  SERVICE_START_PENDING = 2,
  SERVICE_STOP_PENDING = 3,
  SERVICE_RUNNING = 4,
  SERVICE_CONTINUE_PENDING = 5,
  SERVICE_PAUSE_PENDING = 6,
  SERVICE_PAUSED = 7,
};

struct service_status {
  std::uint32_t state = SERVICE_STOPPED;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint = 0;  // milliseconds
  // The Win32 exit code the service reports, for example when it failed to start; in the
  // database as "exit_code", left out while 0.
  std::uint32_t exit_code = 0;

  bool operator==(const service_status& other) const {
    return state == other.state && checkpoint == other.checkpoint && wait_hint == other.wait_hint &&
           exit_code == other.exit_code;
  }
};

// How a service is configured (values as Windows numbers them).
constexpr std::uint32_t SERVICE_KERNEL_DRIVER = 0x1;
constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr std::uint32_t SERVICE_AUTO_START = 2;
constexpr std::uint32_t SERVICE_DEMAND_START = 3;
constexpr std::uint32_t SERVICE_ERROR_NORMAL = 1;
constexpr std::uint32_t SC_ACTION_RESTART = 1;
constexpr std::uint32_t SERVICE_START_ACCESS = 0x10;  // the access right SERVICE_START
constexpr std::uint32_t INFINITE_PERIOD = 0xFFFFFFFFu;

struct service_failure_action {
  std::uint32_t type = 0;  // SC_ACTION_*
  std::uint32_t delay_ms = 0;
  bool operator==(const service_failure_action& other) const {
    return type == other.type && delay_ms == other.delay_ms;
  }
};

// An entry of the service's access list beyond what administrators have: a SID in string form
// and the rights it is given.
struct service_access_entry {
  std::string sid;
  std::uint32_t access = 0;
  bool operator==(const service_access_entry& other) const { return sid == other.sid && access == other.access; }
};

struct service_description {
  std::string name;  // compared without regard to ASCII case
  std::string display_name;
  std::string image_path;  // the command line it runs, or a driver's file
  std::uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
  std::uint32_t start_type = SERVICE_DEMAND_START;
  std::uint32_t error_control = SERVICE_ERROR_NORMAL;
  std::string account;  // empty: the local system account
  std::uint32_t failure_reset_period = 0;  // seconds, INFINITE_PERIOD for never
  std::vector<service_failure_action> failure_actions;
  std::vector<service_access_entry> access;
  service_status status;
  std::vector<std::string> dependencies;  // services this one needs
  bool disabled = false;
  std::vector<service_status> start_script;  // after a start request, one per status query
  std::vector<service_status> stop_script;   // after a stop control
  std::uint32_t failing_queries = 0;         // the next status queries that fail
};

// Adds a service; ERROR_SERVICE_EXISTS when the name is taken.
std::uint32_t create_service(const service_description& service);
// Replaces a service's description (its status, script and failures among them).
std::uint32_t update_service(const service_description& service);
std::uint32_t delete_service(const std::string& name);
// What the service does after it fails.
std::uint32_t set_service_failure_actions(const std::string& name, std::uint32_t reset_period,
                                          const std::vector<service_failure_action>& actions);
// Gives the SID exactly these rights on the service, replacing what it had.
std::uint32_t set_service_access(const std::string& name, const service_access_entry& entry);
// The service's whole description.
std::uint32_t get_service(const std::string& name, service_description& service);

// ERROR_SUCCESS when the service exists.
std::uint32_t open_service(const std::string& name);

// The status now, then one step along the running script. A failing query (see
// failing_queries) gives ERROR_INVALID_HANDLE.
std::uint32_t query_service_status(const std::string& name, service_status& status);

// A start request; only a stopped service may start.
std::uint32_t start_service(const std::string& name);

// The stop control: refused for a stopped service, and while an active service depends on it.
// `status` is the status after the request.
std::uint32_t stop_service(const std::string& name, service_status& status);

// The services that depend on this one, directly or through others, and are not stopped; each
// after the services that depend on it, so stopping them in this order is never refused.
std::uint32_t enum_dependent_services(const std::string& name, std::vector<std::string>& dependents);

// What was asked of the manager, oldest first: "start <name>" and "stop <name>" for the
// requests it accepted or refused. At most the latest 10,000 of this process.
std::vector<std::string> service_requests();
void clear_service_requests();

// <root>/services/services.json
std::string service_database_file();

}  // namespace winsys
