/*
 * Maintains a desktop that processes share through a JSON file, listing its windows front to back
 * along with the foreground window. Changes go through change_desktop, which edits the list under
 * the file's lock, while queries work on a snapshot from read_desktop. Both leave out windows
 * whose process has ended. A separate set, guarded by its own mutex, remembers which windows this
 * process put on the desktop; that mutex is not held while the file is being changed.
 */
#include "winsys/desktop.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <vector>

#include "desktop_membership.h"
#include "json_state_file.h"
#include "winsys/machine_root.h"
#include "winsys/process_list.h"
#include "winsys/unicode.h"

namespace winsys {
namespace {

// The values index shown_names, and shown_of turns a matching index back into a value, so a new
// state needs the same position in both and a higher loop bound there.
enum class shown { hidden, normal, minimized };
const char* const shown_names[] = {"hidden", "normal", "minimized"};

std::string desktop_folder() { return machine_root() + "/desktop"; }

std::uint64_t handle_of(hwnd window) { return reinterpret_cast<std::uintptr_t>(window); }

// The windows of this process that are on the desktop, so that destroying any other window
// leaves the desktop file alone.
struct own_windows {
  std::mutex mutex;
  std::set<hwnd> joined;
};
own_windows& own() {
  static own_windows* instance = new own_windows;  // windows may outlive static destructors
  return *instance;
}
void mark_joined(hwnd window, bool joined) {
  own_windows& o = own();
  std::lock_guard<std::mutex> guard(o.mutex);
  if (joined) {
    o.joined.insert(window);
  } else {
    o.joined.erase(window);
  }
}

shown shown_of(const state_json& entry) {
  const std::string name = entry.at("show").get<std::string>();
  for (int i = 0; i < 3; ++i) {
    if (name == shown_names[i]) return static_cast<shown>(i);
  }
  // Thrown as a JSON exception so that read_desktop handles an unknown state the same way as a
  // missing or mistyped field.
  throw state_json::other_error::create(501, "unknown show state " + name, nullptr);
}

// Whether the process that made the window is still running: the same process, not a later one
// that was given its id.
bool alive(const state_json& entry) {
  std::int64_t started = 0;
  // Both id and start time must match. If process 4000 ended and a new process got that id, the
  // start times differ and the old window counts as dead.
  return process_creation_time(entry.at("process_id").get<std::uint32_t>(), started) &&
         started == entry.at("process_started").get<std::int64_t>();
}

// The live windows, front to back, and the foreground window when it is one of them.
struct desktop_view {
  std::vector<state_json> windows;
  std::uint64_t foreground = 0;

  // The pointer leads into this view's own vector, so it is good only while the view exists and
  // its list is unchanged.
  const state_json* find(hwnd window) const {
    for (const state_json& entry : windows) {
      if (entry.at("handle").get<std::uint64_t>() == handle_of(window)) return &entry;
    }
    return nullptr;
  }
};

bool read_desktop(desktop_view& view) {
  state_json document;
  if (read_state_file(desktop_file(), document) != ERROR_SUCCESS) return false;
  try {
    for (const state_json& entry : document.value("windows", state_json::array())) {
      shown_of(entry);  // a state nobody knows makes the desktop unreadable
      if (alive(entry)) view.windows.push_back(entry);
    }
    const std::uint64_t foreground = document.value("foreground", std::uint64_t{0});
    // A foreground handle whose window is gone, or whose process has ended, is dropped here,
    // leaving 0 for none.
    if (view.find(reinterpret_cast<hwnd>(static_cast<std::uintptr_t>(foreground))) != nullptr) {
      view.foreground = foreground;
    }
  } catch (const state_json::exception&) {
    return false;
  }
  return true;
}

// Runs change(windows, document) -> bool on the live windows under the desktop's lock; the
// document is stored when change answers true or windows of ended processes were dropped.
template <typename Change>
bool change_desktop(Change change) {
  bool result = false;
  const std::uint32_t code = change_state_file(desktop_folder(), desktop_file(), [&](state_json& document, bool& changed) {
    // The change works on this separate array, which then replaces the one in the document.
    // Editing document["windows"] inside a change would therefore be lost; other fields, such as
    // foreground, can be set there directly.
    state_json windows = state_json::array();
    const state_json existing = document.value("windows", state_json::array());
    for (const state_json& entry : existing) {
      if (alive(entry)) windows.push_back(entry);
    }
    result = change(windows, document);
    // With five entries of which two are dead, a change that answers false still gets the three
    // live ones stored, though change_desktop itself returns false.
    changed = result || windows.size() != existing.size();
    document["windows"] = std::move(windows);
    return ERROR_SUCCESS;
  });
  return code == ERROR_SUCCESS && result;
}

state_json::iterator find_entry(state_json& windows, hwnd window) {
  return std::find_if(windows.begin(), windows.end(), [window](const state_json& entry) {
    return entry.at("handle").get<std::uint64_t>() == handle_of(window);
  });
}

state_json entry_of(hwnd window, const created_window& created, shown state) {
  std::int64_t started = 0;
  // Recorded with the process id so that alive() can later tell this process from another with the
  // same id.
  process_creation_time(static_cast<std::uint32_t>(::getpid()), started);
  return state_json{{"handle", handle_of(window)},
                    {"process_id", static_cast<std::uint32_t>(::getpid())},
                    {"process_started", started},
                    {"thread_id", created.thread_id},
                    {"class", utf16_to_utf8(created.class_name)},
                    {"title", utf16_to_utf8(created.window_name)},
                    {"show", shown_names[static_cast<int>(state)]}};
}

}  // namespace

std::string desktop_file() { return desktop_folder() + "/windows.json"; }

void join_desktop(hwnd window, const created_window& created) {
  const shown state = (created.style & WS_MINIMIZE) != 0 ? shown::minimized : shown::normal;
  const bool joined = change_desktop([&](state_json& windows, state_json&) {
    // New windows go in front of the others, but the foreground field is left alone;
    // set_foreground_window is what moves it.
    windows.insert(windows.begin(), entry_of(window, created, state));
    return true;
  });
  // Marked only after the file was stored, so a failed join leaves nothing for leave_desktop to
  // undo.
  if (joined) mark_joined(window, true);
}

void leave_desktop(hwnd window) {
  {
    own_windows& o = own();
    std::lock_guard<std::mutex> guard(o.mutex);
    // Erasing doubles as the test: a window that never joined, or has already left, returns here
    // without opening the file. The block ends the mutex's hold before the file is changed.
    if (o.joined.erase(window) == 0) return;
  }
  change_desktop([&](state_json& windows, state_json& document) {
    const auto found = find_entry(windows, window);
    if (found == windows.end()) return false;
    windows.erase(found);
    // No other window is promoted: the desktop has no foreground window until one is set.
    if (document.value("foreground", std::uint64_t{0}) == handle_of(window)) document["foreground"] = 0;
    return true;
  });
}

bool enum_windows(enum_windows_proc proc, lparam value) {
  desktop_view view;
  if (proc == nullptr || !read_desktop(view)) {
    errno = EINVAL;
    return false;
  }
  // Called without the desktop's lock, so a procedure may change the desktop.
  for (const state_json& entry : view.windows) {
    // A procedure that returns false ends the walk and makes the result false too, but errno is
    // set only for a null procedure or an unreadable desktop.
    if (!proc(reinterpret_cast<hwnd>(static_cast<std::uintptr_t>(entry.at("handle").get<std::uint64_t>())), value)) {
      return false;
    }
  }
  return true;
}

std::uint32_t get_window_thread_process_id(hwnd window, std::uint32_t* process_id) {
  desktop_view view;
  // The view has to stay in scope as long as entry is used, since entry points into it.
  const state_json* entry = read_desktop(view) ? view.find(window) : nullptr;
  if (entry == nullptr) {
    errno = EBADF;
    return 0;
  }
  if (process_id != nullptr) *process_id = entry->at("process_id").get<std::uint32_t>();
  return entry->at("thread_id").get<std::uint32_t>();
}

// The result tells whether the window was visible before, not whether the command worked. A window
// that joins the desktop through this call therefore gives false.
bool show_window(hwnd window, int command) {
  if (command != SW_HIDE && command != SW_SHOWNORMAL && command != SW_SHOWMINIMIZED && command != SW_SHOW &&
      command != SW_MINIMIZE && command != SW_RESTORE) {
    errno = EINVAL;
    return false;
  }
  bool was_visible = false;
  bool joined = false;
  change_desktop([&](state_json& windows, state_json&) {
    const auto found = find_entry(windows, window);
    if (found == windows.end()) {
      // A top-level window of this process that is not on the desktop yet joins it when shown.
      const std::optional<created_window> created = find_window(window);
      // Child windows never join, and hiding a window that isn't on the desktop has nothing to
      // record.
      if (!created || created->parent != nullptr || command == SW_HIDE) return false;
      const shown state = command == SW_MINIMIZE || command == SW_SHOWMINIMIZED ? shown::minimized : shown::normal;
      windows.insert(windows.begin(), entry_of(window, *created, state));
      joined = true;
      return true;
    }
    const shown before = shown_of(*found);
    // Minimized counts as visible, here as in is_window_visible.
    was_visible = before != shown::hidden;
    shown after = shown::normal;
    if (command == SW_HIDE) {
      after = shown::hidden;
    } else if (command == SW_MINIMIZE || command == SW_SHOWMINIMIZED) {
      // Whatever the branches don't catch ends up normal, so SW_RESTORE and SW_SHOWNORMAL bring a
      // minimized window back, while SW_SHOW leaves it minimized.
      after = shown::minimized;
    } else if (command == SW_SHOW && before == shown::minimized) {
      after = shown::minimized;  // shown as it was
    }
    (*found)["show"] = shown_names[static_cast<int>(after)];
    // Repeating a state, such as hiding a hidden window, answers false and so causes no write of
    // its own.
    return after != before;
  });
  // Done after change_desktop has returned, so the set's mutex isn't taken under the desktop's
  // lock.
  if (joined) mark_joined(window, true);
  return was_visible;
}

bool set_foreground_window(hwnd window) {
  return change_desktop([&](state_json& windows, state_json& document) {
    const auto found = find_entry(windows, window);
    if (found == windows.end()) return false;
    // Copied out first because erasing invalidates the iterator. With windows A, B, C, choosing C
    // gives C, A, B.
    state_json entry = *found;
    windows.erase(found);
    windows.insert(windows.begin(), std::move(entry));
    document["foreground"] = handle_of(window);
    return true;
  });
}

hwnd get_foreground_window() {
  desktop_view view;
  if (!read_desktop(view)) return nullptr;
  // Null stands both for an unreadable desktop and for one with no live foreground window.
  return reinterpret_cast<hwnd>(static_cast<std::uintptr_t>(view.foreground));
}

bool is_iconic(hwnd window) {
  desktop_view view;
  const state_json* entry = read_desktop(view) ? view.find(window) : nullptr;
  // A window that isn't on the desktop is neither iconic nor visible, and a minimized one is both.
  return entry != nullptr && shown_of(*entry) == shown::minimized;
}

bool is_window_visible(hwnd window) {
  desktop_view view;
  const state_json* entry = read_desktop(view) ? view.find(window) : nullptr;
  return entry != nullptr && shown_of(*entry) != shown::hidden;
}

}  // namespace winsys
