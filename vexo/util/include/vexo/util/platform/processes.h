#pragma once
// Processes: finding them by executable name or image path, ending them, parent and current ids,
// ending the running program's other instances or bringing their windows forward, a
// single-instance mutex, and the process-wide stop request. Names are UTF-8 and compared exactly (case matters); image paths are compared
// element by element. Every search takes a fresh process snapshot; ids come in its order.
// Nothing is logged or thrown; failures give empty lists, false or 0. Any thread, except that
// the stop-request handler is set during start-up, before anything may request a stop.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "winsys/message_window.h"

namespace vexo::util::platform {

// The executable's full path; empty when the process cannot be read.
boost::filesystem::path get_process_image_path(std::uint32_t pid);

// Every process whose image path equals the path (an empty path matches every process whose
// path cannot be read).
std::vector<std::uint32_t> find_processes_by_path(const boost::filesystem::path& path);
std::vector<std::uint32_t> find_processes_by_path(const std::string& path);
bool is_process_running(const boost::filesystem::path& path);
bool is_process_running(const std::string& path);

// Every process whose executable file name ("nimbra.exe") equals the name, the running process
// included when it matches.
std::vector<std::uint32_t> find_processes_by_name(const std::string& name);
bool is_process_running_by_name(const std::string& name);

// Ends every process of that name (exit code 15) that the caller may end; the ids of those
// ended. The running process is among them when it matches.
std::vector<std::uint32_t> kill_processes_by_name(const std::string& name);

// Ends the process (exit code 15); false when it is not running or may not be ended.
bool kill_process(std::uint32_t pid);

// 0 when the process is not running.
std::uint32_t get_parent_process_id(std::uint32_t pid);
std::uint32_t get_current_process_id();

// Ends the running program's other instances (same executable file name), never itself.
void kill_other_instances();

// Window enumeration procedure (winsys::enum_windows) with a process id as its value: the first
// window of that process met is restored and made the foreground window, which ends the
// enumeration; any other window lets it go on.
bool activate_window_proc(winsys::hwnd window, winsys::lparam process_id);

// Brings the front-most window of each of the running program's other instances (same executable
// file name) to the front, restored; the running process's own windows are left alone.
void activate_other_instances();

// Holds the machine-wide mutex named by the identifier's canonical UUID text for the rest of the
// process: ERROR_SUCCESS; ERROR_ALREADY_EXISTS when it is already held (by this process too);
// otherwise the Windows code of what kept it from being made, so that a caller that must not run
// unguarded can refuse to. `file` is set to the lock file that stands for the mutex, for messages.
std::uint32_t take_single_instance_mutex(const std::array<std::uint8_t, 16>& id, std::string& file);

// As take_single_instance_mutex: false when the mutex is already held (by this process too), true
// otherwise (also when it could not be made).
bool create_single_instance_mutex(const std::array<std::uint8_t, 16>& id);

// The process-wide stop request: the handler replaces any earlier one; request_stop calls it
// when there is one.
void set_stop_request_handler(std::function<void()> handler);
void request_stop();

// Raises the process's soft limit on open descriptors to its hard limit, so that a server's
// clients find room up to what the system grants; false when the limits cannot be read or set.
// At start-up, before any thread that opens descriptors.
bool raise_descriptor_limit();

}  // namespace vexo::util::platform
