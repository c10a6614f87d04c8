#pragma once
// The service control dispatcher of a service process, in the foreground: the thread that calls
// start_service_ctrl_dispatcher runs the control loop until the process's one service reports
// SERVICE_STOPPED and its main routine has returned; the main routine runs on a thread of its
// own. While the loop runs, SIGTERM and SIGINT are the stop control and SIGPWR the shutdown
// control (the previous signal handling comes back when the loop ends); post_service_control
// sends any control from inside the process. As the control manager does, a control reaches the
// handler only when the last reported status accepts it (session changes, interrogate and
// controls of 128 and above need no acceptance), and a stop or shutdown that arrives while the
// service is still starting is held until the start-up has reported its outcome: delivered once
// the service runs, dropped when it stopped. A service process that calls
// keep_early_service_controls first keeps the stop and shutdown signals that arrive before its
// loop runs: the loop then takes them as its controls, like any other. Every status report is
// recorded: in this process (service_status_reports), as a JSON line in
// service_status_report_file, and as the service's status in the service database when the
// service is listed there.
//
// Threading: any thread may post, report and read the record; the handler runs on the
// dispatcher's thread, one control at a time. Results are Windows codes.

#include <cstdint>
#include <string>
#include <vector>

#include "winsys/service_manager.h"  // the service states and types

namespace winsys {

constexpr std::uint32_t SERVICE_ACCEPT_STOP = 0x1;
constexpr std::uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;
constexpr std::uint32_t SERVICE_ACCEPT_SESSIONCHANGE = 0x80;

constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
constexpr std::uint32_t SERVICE_CONTROL_PAUSE = 2;
constexpr std::uint32_t SERVICE_CONTROL_CONTINUE = 3;
constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
constexpr std::uint32_t SERVICE_CONTROL_SESSIONCHANGE = 14;

// What SetServiceStatus is given.
struct service_status_report {
  std::uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;

  bool operator==(const service_status_report& other) const {
    return service_type == other.service_type && current_state == other.current_state &&
           controls_accepted == other.controls_accepted && win32_exit_code == other.win32_exit_code &&
           service_specific_exit_code == other.service_specific_exit_code &&
           check_point == other.check_point && wait_hint == other.wait_hint;
  }
};

// The event data of a session-change control.
struct wts_session_notification {
  std::uint32_t size = sizeof(wts_session_notification);
  std::uint32_t session_id = 0;
};

// The service's main routine: argument count and array; the first argument is the service name.
using service_main_function = void (*)(std::uint32_t argc, char16_t** argv);
// The control handler: (control, event type, event data or null, context) -> a Windows code.
using service_handler_ex = std::uint32_t (*)(std::uint32_t control, std::uint32_t event_type,
                                             void* event_data, void* context);

struct service_table_entry {
  const char16_t* name;
  service_main_function main;
};

struct service_status_handle_tag;
using service_status_handle = service_status_handle_tag*;

// Runs the control loop for the table's one service (a table of that entry and an entry of
// nulls) and returns once it has stopped: ERROR_SUCCESS. ERROR_INVALID_PARAMETER for a table
// without exactly one service, ERROR_INVALID_NAME for an empty name or one that could not be a
// file name, ERROR_SERVICE_ALREADY_RUNNING while another loop of this process runs.
std::uint32_t start_service_ctrl_dispatcher(const service_table_entry* table);

// Keeps SIGTERM, SIGINT and SIGPWR from now on for the control loop that
// start_service_ctrl_dispatcher runs later, so that a stop that arrives while the process
// prepares its service is neither lost to another handler nor fatal: the signals are blocked in
// the calling thread and in every thread it starts from then on, and the loop lets them through on
// its own thread while it runs (after it, they are kept again: the process is ending). Call first
// thing in a service process's main thread, before any other thread starts. The project's child
// processes (ChildProcess, user programs, the crash handler) start with no signal blocked.
void keep_early_service_controls();

// Connects the running service to its handler. ERROR_SERVICE_NOT_IN_EXE when no loop runs for
// that name; handle is null then.
std::uint32_t register_service_ctrl_handler_ex(const char16_t* name, service_handler_ex handler,
                                               void* context, service_status_handle& handle);

// Reports the service's status. ERROR_INVALID_HANDLE for a handle of no running loop.
std::uint32_t set_service_status(service_status_handle handle, const service_status_report& status);

// Sends a control to the running loop (data: the session of a session change, or null).
// ERROR_SERVICE_NOT_ACTIVE when no loop runs.
std::uint32_t post_service_control(std::uint32_t control, std::uint32_t event_type,
                                   const wts_session_notification* data);

// The reports of this process, oldest first (at most the latest 10,000).
std::vector<service_status_report> service_status_reports();
void clear_service_status_reports();

// <root>/services/status_reports/<name>.jsonl: one JSON object per report, appended, with the
// fields of service_status_report and the reporting process's "pid".
std::string service_status_report_file(const std::string& name);

}  // namespace winsys
