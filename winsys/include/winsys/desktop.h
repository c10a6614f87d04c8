#pragma once
// The machine's desktop: the top-level windows (winsys/message_window.h) that every process can
// see, front to back, with the process and thread that own each, whether each is shown normally,
// minimised or hidden, and which one is in the foreground. Kept in <root>/desktop/windows.json and
// changed under a lock, so processes share it. A top-level window joins the desktop when it is
// created visible (WS_VISIBLE) or first shown by show_window, at the front, and leaves it when
// destroyed; the windows of a process that has ended are left out from then on. Nothing is drawn
// and no message is sent: the owner of a window sees what was done to it through is_iconic,
// is_window_visible and get_foreground_window. Any thread; failures give 0, null or false.

#include <cstdint>
#include <string>

#include "winsys/message_window.h"

namespace winsys {

constexpr std::uint32_t WS_VISIBLE = 0x10000000u;
constexpr std::uint32_t WS_MINIMIZE = 0x20000000u;

// show_window commands, as the system numbers them.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_RESTORE = 9;

// Runs once per window; false stops the enumeration.
using enum_windows_proc = bool (*)(hwnd window, lparam value);

// Calls proc with each window on the desktop, front to back, and `value`, until it answers false;
// false then (or when the desktop cannot be read), true when every window was seen.
bool enum_windows(enum_windows_proc proc, lparam value);

// The id of the thread that made the window, and the id of its process through process_id (when
// not null); 0 for a window that is not on the desktop.
std::uint32_t get_window_thread_process_id(hwnd window, std::uint32_t* process_id);

// Hides, shows, minimises or restores the window (SW_*): a window on the desktop, or a top-level
// window of this process, which joins the desktop unless hidden. True when the window was visible
// before; false also for any other window or command.
bool show_window(hwnd window, int command);

// Puts the window on the desktop at the front and makes it the foreground window; false for a
// window that is not on the desktop.
bool set_foreground_window(hwnd window);

// The foreground window; null when there is none (or it has gone).
hwnd get_foreground_window();

// Whether the window on the desktop is minimised, and whether it is shown (minimised or not).
bool is_iconic(hwnd window);
bool is_window_visible(hwnd window);

// <root>/desktop/windows.json
std::string desktop_file();

}  // namespace winsys
