#pragma once
// The process console as its system interface shows it: the output code page, the text
// attributes of the standard output and error streams, and console control handlers.
//
// Attributes are kept per stream (a new console shows 7, grey on black). When the stream is a
// terminal, each change is also written as an ANSI SGR sequence through the stream's stdio FILE,
// so it stays in order with the text printed there; 7 is shown as the terminal's default colours.
// Control events come from signals: SIGINT is CTRL_C_EVENT (0), SIGQUIT CTRL_BREAK_EVENT (1),
// SIGHUP CTRL_CLOSE_EVENT (2) and SIGTERM CTRL_SHUTDOWN_EVENT (6); nothing here raises
// CTRL_LOGOFF_EVENT. The signal handler only writes the number to a pipe; a thread of this module
// reads it and calls the handlers, the last added first, until one returns nonzero. When none
// does, the signal's default action ends the process, as the system's default handler would.
//
// Threading: any thread may call; handlers run on the module's own thread, one event at a time.
// Failures return 0/null/false and set errno, so winsys::last_error () gives the code
// (87 invalid parameter).

#include <cstdint>

namespace winsys {

constexpr std::uint32_t CTRL_C_EVENT = 0;
constexpr std::uint32_t CTRL_BREAK_EVENT = 1;
constexpr std::uint32_t CTRL_CLOSE_EVENT = 2;
constexpr std::uint32_t CTRL_LOGOFF_EVENT = 5;
constexpr std::uint32_t CTRL_SHUTDOWN_EVENT = 6;

// The standard-handle selectors, (DWORD) -11 and (DWORD) -12 as the system numbers them.
constexpr std::uint32_t STD_OUTPUT_HANDLE = 0xFFFFFFF5u;
constexpr std::uint32_t STD_ERROR_HANDLE = 0xFFFFFFF4u;

// Text attribute bits.
constexpr std::uint16_t FOREGROUND_BLUE = 0x0001;
constexpr std::uint16_t FOREGROUND_GREEN = 0x0002;
constexpr std::uint16_t FOREGROUND_RED = 0x0004;
constexpr std::uint16_t FOREGROUND_INTENSITY = 0x0008;
constexpr std::uint16_t BACKGROUND_BLUE = 0x0010;
constexpr std::uint16_t BACKGROUND_GREEN = 0x0020;
constexpr std::uint16_t BACKGROUND_RED = 0x0040;
constexpr std::uint16_t BACKGROUND_INTENSITY = 0x0080;
// What a new console shows.
constexpr std::uint16_t DEFAULT_CONSOLE_ATTRIBUTES =
    FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;

struct console_tag;
using console_handle = console_tag*;

// A control handler: nonzero when it handled the event.
using handler_routine = int (*)(std::uint32_t ctrl_type);

// The standard output or error stream; null (87) for another selector.
console_handle get_std_handle(std::uint32_t std_handle);

// The stream's current attributes (the wAttributes of the screen-buffer information).
// False (87) for a null handle or a null result.
bool get_console_text_attribute(console_handle console, std::uint16_t* attributes);
// Makes attributes current for the text printed next on the stream. False (87) for null.
bool set_console_text_attribute(console_handle console, std::uint16_t attributes);

// The output code page; 65001 (UTF-8) until it is changed.
std::uint32_t get_console_output_cp();
// False (87) for 0.
bool set_console_output_cp(std::uint32_t code_page);

// add: appends the handler (it may be added more than once), installing the signal handling on
// the first call. Otherwise removes the handler's last entry. False (87) for a null handler and
// for removing a handler that has no entry.
bool set_console_ctrl_handler(handler_routine handler, bool add);

}  // namespace winsys
