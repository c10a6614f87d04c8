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

  bool operator==(const service_status& other) const {
    return state == other.state && checkpoint == other.checkpoint && wait_hint == other.wait_hint;
  }
};

struct service_description {
  std::string name;  // compared without regard to ASCII case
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
