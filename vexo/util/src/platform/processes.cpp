/*
 * Finds, ends and brings forward processes, detects a second instance, and holds the process-wide
 * stop handler. Each search takes a fresh snapshot of the process list and filters it, so a
 * returned id may belong to a process that has since ended. The calls that act on other instances
 * search for the executable's own file name and skip the current process id. The stop handler sits
 * in one shared slot, which must be filled before a stop request can have an effect.
 */
#include "vexo/util/platform/processes.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "ostrel/util/GUID.h"
#include "winsys/desktop.h"
#include "winsys/errors.h"
#include "winsys/module_file_name.h"
#include "winsys/named_mutex.h"
#include "winsys/process_list.h"
#include "winsys/unicode.h"

namespace vexo::util::platform {
namespace {

std::function<void()>& stop_request_slot() {
  // A function-local static is built on first use, so the handler can be set even while other
  // static objects are still being constructed.
  static std::function<void()> slot;
  return slot;
}

// Names that are not UTF-8 match nothing.
bool is_utf8(const std::string& text) { return winsys::utf8_to_utf16(text).has_value(); }

template <typename Match>
std::vector<std::uint32_t> find_processes(Match match) {
  std::vector<std::uint32_t> ids;
  for (const winsys::process_entry& process : winsys::process_snapshot()) {
    if (match(process)) ids.push_back(process.pid);
  }
  return ids;
}

// The running executable's file name; empty when it cannot be found.
std::string own_exe_file() {
  std::string path;
  if (!winsys::get_module_file_name(path)) return {};
  return boost::filesystem::path(path).filename().string();
}

}  // namespace

boost::filesystem::path get_process_image_path(std::uint32_t pid) {
  std::string path;
  if (!winsys::process_image_path(pid, path)) return {};
  return path;
}

std::vector<std::uint32_t> find_processes_by_path(const boost::filesystem::path& path) {
  return find_processes([&](const winsys::process_entry& process) {
    // A process whose image path cannot be read yields an empty path and so does not equal a
    // non-empty one.
    return get_process_image_path(process.pid).compare(path) == 0;
  });
}

std::vector<std::uint32_t> find_processes_by_path(const std::string& path) {
  return find_processes_by_path(boost::filesystem::path(path));
}

bool is_process_running(const boost::filesystem::path& path) {
  return !find_processes_by_path(path).empty();
}

bool is_process_running(const std::string& path) { return !find_processes_by_path(path).empty(); }

std::vector<std::uint32_t> find_processes_by_name(const std::string& name) {
  // own_exe_file returns an empty name on failure; returning here makes the calls that act on
  // other instances do nothing in that case.
  if (name.empty() || !is_utf8(name)) return {};
  return find_processes([&](const winsys::process_entry& process) { return process.exe_file == name; });
}

bool is_process_running_by_name(const std::string& name) {
  return !find_processes_by_name(name).empty();
}

// Returns only the ids whose termination succeeded. The calling process is not spared if it bears
// the name.
std::vector<std::uint32_t> kill_processes_by_name(const std::string& name) {
  std::vector<std::uint32_t> ended;
  for (const std::uint32_t pid : find_processes_by_name(name)) {
    if (winsys::terminate_process(pid)) ended.push_back(pid);
  }
  return ended;
}

bool kill_process(std::uint32_t pid) {
  for (const winsys::process_entry& process : winsys::process_snapshot()) {
    if (process.pid == pid) return winsys::terminate_process(pid);
  }
  return false;
}

std::uint32_t get_parent_process_id(std::uint32_t pid) {
  for (const winsys::process_entry& process : winsys::process_snapshot()) {
    if (process.pid == pid) return process.parent_pid;
  }
  return 0;
}

std::uint32_t get_current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

void kill_other_instances() {
  const std::uint32_t self = get_current_process_id();
  for (const std::uint32_t pid : find_processes_by_name(own_exe_file())) {
    if (pid != self) kill_process(pid);
  }
}

// Callback for the window enumeration: true moves on to the next window, false ends it. The
// process id travels in the lparam, and the search stops at the first window that process owns.
bool activate_window_proc(winsys::hwnd window, winsys::lparam process_id) {
  std::uint32_t owner = 0;
  if (winsys::get_window_thread_process_id(window, &owner) == 0 || owner != static_cast<std::uint32_t>(process_id)) {
    return true;
  }
  winsys::show_window(window, winsys::SW_RESTORE);
  winsys::set_foreground_window(window);
  return false;
}

void activate_other_instances() {
  const std::uint32_t self = get_current_process_id();
  for (const std::uint32_t pid : find_processes_by_name(own_exe_file())) {
    if (pid != self) winsys::enum_windows(activate_window_proc, static_cast<winsys::lparam>(pid));
  }
}

std::uint32_t take_single_instance_mutex(const std::array<std::uint8_t, 16>& id, std::string& file) {
  ostrel::util::GUID guid;
  // The 16 bytes are copied as they stand, so processes that pass the same id arrive at the same
  // mutex name.
  std::memcpy(guid.data, id.data(), id.size());
  const std::string name = guid.ToDashedString();
  file = winsys::named_mutex_file(name);
  return winsys::create_named_mutex(name);
}

bool create_single_instance_mutex(const std::array<std::uint8_t, 16>& id) {
  std::string file;
  // Only ERROR_ALREADY_EXISTS gives false; any other code counts as being the first instance.
  return take_single_instance_mutex(id, file) != winsys::ERROR_ALREADY_EXISTS;
}

void set_stop_request_handler(std::function<void()> handler) {
  stop_request_slot() = std::move(handler);
}

void request_stop() {
  if (stop_request_slot()) stop_request_slot()();
}

// Lifts the soft limit to the hard one, which needs no privilege: with a soft limit of 1024 and a
// hard one of 4096, the result is 4096.
bool raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace vexo::util::platform
