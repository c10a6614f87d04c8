#pragma once
// Window classes, hidden windows and the per-thread message queue: what a message loop needs to
// run jobs through a window procedure. Nothing is drawn and no input arrives; a window is a
// handle, a procedure and a user-data slot, owned by the thread that created it.
//
// Threading: any thread may post to any window; get_message reads the calling thread's queue
// (made on first use); dispatch_message and destroy_window act only on the calling thread's own
// windows. Handles are never reused, so a stale handle is refused rather than followed, and they
// are unique on the machine (the process id is part of them): a visible top-level window is on
// the machine's desktop, where other processes see it (winsys/desktop.h).
// Failures return 0/null/false and set errno, so winsys::last_error () gives the code
// (87 invalid parameter, 6 unknown window, 2 unknown class, 183 class already registered,
// 5 window of another thread).

#include <cstdint>
#include <optional>
#include <string>

namespace winsys {

struct hwnd_tag;
using hwnd = hwnd_tag*;
struct hinstance_tag;
using hinstance = hinstance_tag*;
struct hicon_tag;
using hicon = hicon_tag*;
struct hcursor_tag;
using hcursor = hcursor_tag*;
struct hbrush_tag;
using hbrush = hbrush_tag*;
struct hmenu_tag;
using hmenu = hmenu_tag*;

using wparam = std::uintptr_t;
using lparam = std::intptr_t;
using lresult = std::intptr_t;
using window_proc = lresult (*)(hwnd window, std::uint32_t message, wparam w, lparam l);

constexpr std::uint32_t WM_DESTROY = 0x0002;
constexpr std::uint32_t WM_CLOSE = 0x0010;
constexpr std::uint32_t WM_QUIT = 0x0012;
constexpr std::uint32_t WM_USER = 0x0400;

constexpr std::uint32_t CS_VREDRAW = 0x0001;
constexpr std::uint32_t CS_HREDRAW = 0x0002;
constexpr std::uint32_t WS_POPUP = 0x80000000u;
constexpr std::uint32_t WS_EX_TOOLWINDOW = 0x00000080u;
// A system colour index; a class brush may be given as (index + 1) cast to hbrush.
constexpr int COLOR_WINDOW = 5;
// The window's user-data slot, the only one kept.
constexpr int GWLP_USERDATA = -21;

// The extended window-class record; `size` must be sizeof (window_class_ex), 80 bytes as the
// system's. The strings need only live until register_class returns.
struct window_class_ex {
  std::uint32_t size = sizeof(window_class_ex);
  std::uint32_t style = 0;
  window_proc proc = nullptr;
  int class_extra = 0;
  int window_extra = 0;
  hinstance instance = nullptr;
  hicon icon = nullptr;
  hcursor cursor = nullptr;
  hbrush background = nullptr;
  const char16_t* menu_name = nullptr;
  const char16_t* class_name = nullptr;
  hicon icon_small = nullptr;
};
static_assert(sizeof(window_class_ex) == 80, "the system's record is 80 bytes");

struct message {
  hwnd window = nullptr;
  std::uint32_t id = 0;
  wparam w = 0;
  lparam l = 0;
};

// What a registration recorded, for tests to check.
struct registered_class {
  std::uint16_t atom = 0;
  std::uint32_t style = 0;
  window_proc proc = nullptr;
  hicon icon = nullptr;
  hcursor cursor = nullptr;
  hbrush background = nullptr;
  std::optional<std::u16string> menu_name;
};

// What a window was created with, for tests to check.
struct created_window {
  std::uint32_t thread_id = 0;  // the system's id of the thread that made it
  std::u16string class_name;
  std::u16string window_name;
  std::uint32_t style = 0;
  std::uint32_t ex_style = 0;
  int x = 0, y = 0, width = 0, height = 0;
  hwnd parent = nullptr;
  hmenu menu = nullptr;
  hinstance instance = nullptr;
  void* param = nullptr;
};

// The running executable's module instance.
hinstance module_handle();
// The standard arrow cursor.
hcursor arrow_cursor();

// Registers a class under (instance, class_name); returns its atom, 0 on failure (87 for a
// wrong size, a null procedure or instance, or an empty name; 183 when already registered).
std::uint16_t register_class(const window_class_ex& window_class);
// Removes the class; false when it is not registered (2). Its windows stay usable.
bool unregister_class(const char16_t* class_name, hinstance instance);
std::optional<registered_class> find_class(const std::u16string& class_name, hinstance instance);

// A window of a registered class, owned by the calling thread; null on failure (2 unknown class).
// No creation messages are sent: the procedure first hears of the window through the queue.
hwnd create_window(std::uint32_t ex_style, const char16_t* class_name,
                   const char16_t* window_name, std::uint32_t style, int x, int y, int width,
                   int height, hwnd parent, hmenu menu, hinstance instance, void* param);
// Calls the procedure with WM_DESTROY (as the system does, so a procedure that answers it with
// post_quit_message leaves the quit flag on the thread), then drops the window and the messages
// still queued for it. False for an unknown window (6) or one of another thread (5).
bool destroy_window(hwnd window);
std::optional<created_window> find_window(hwnd window);

// The user-data slot: set returns the previous value, get the current one; 0 with errno set for
// an unknown window (6) or another index (87).
std::intptr_t set_window_long_ptr(hwnd window, int index, std::intptr_t value);
std::intptr_t get_window_long_ptr(hwnd window, int index);

// Queues a message to the window's thread; false for an unknown window (6).
bool post_message(hwnd window, std::uint32_t id, wparam w, lparam l);
// Waits for the next message of the calling thread's queue. Posted messages come first, in
// order; then a pending quit gives WM_QUIT (w = the exit code) and 0. Returns 1 for any other
// message, -1 (87) for a null `msg`.
int get_message(message* msg);
// Calls the procedure of the message's window when it belongs to the calling thread and returns
// its result; 0 otherwise. There is no keyboard input, hence no translation step before it.
lresult dispatch_message(const message& msg);
// Raises the calling thread's quit flag: its next get_message without posted messages ends.
void post_quit_message(int exit_code);
// The default answer to a message: 0 (nothing to draw, nothing to close by default).
lresult def_window_proc(hwnd window, std::uint32_t id, wparam w, lparam l);

}  // namespace winsys
