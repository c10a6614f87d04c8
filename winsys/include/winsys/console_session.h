#pragma once
// The session attached to the physical console and its user, kept in
// <root>/session/console.json ({"session_id": 1, "user": "alice"}); no file means nobody is at
// the console. Thread-safe; nothing is cached.

#include <cstdint>
#include <string>

namespace winsys {

// What the system gives when no session is attached to the console.
constexpr std::uint32_t NO_CONSOLE_SESSION = 0xFFFFFFFFu;

// The console session's id, or NO_CONSOLE_SESSION.
std::uint32_t active_console_session_id();

// The user name of a session as UTF-16; ERROR_FILE_NOT_FOUND for a session that does not exist,
// ERROR_BADDB for a session file that is not valid.
std::uint32_t query_session_user_name(std::uint32_t session_id, std::u16string& user);

// Puts a user at the console (session ids are never NO_CONSOLE_SESSION), or nobody.
bool set_console_session(std::uint32_t session_id, const std::string& user);
bool clear_console_session();

}  // namespace winsys
