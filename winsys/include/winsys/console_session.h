#pragma once
// The machine's sessions. The session attached to the physical console and its user are kept in
// <root>/session/console.json ({"session_id": 1, "user": "alice"}); no file means nobody is at
// the console. Further sessions (users signed in remotely, or switched away from) are kept in
// <root>/session/sessions.json ({"sessions": [{"session_id": 2, "user": "bob", "state":
// "active"}, ...]}, states named as below); no file means there are none. Thread-safe; nothing is
// cached.

#include <cstdint>
#include <string>
#include <vector>

namespace winsys {

// What the system gives when no session is attached to the console.
constexpr std::uint32_t NO_CONSOLE_SESSION = 0xFFFFFFFFu;

// A session's connection state, numbered as the system numbers them; in the sessions file by the
// names in the comments.
enum session_state : std::uint32_t {
  WTSActive = 0,        // "active": a user is signed in and working in it
  WTSConnected = 1,     // "connected"
  WTSConnectQuery = 2,  // "connect_query"
  WTSShadow = 3,        // "shadow"
  WTSDisconnected = 4,  // "disconnected": signed in, but switched away from
  WTSIdle = 5,          // "idle"
  WTSListen = 6,        // "listen"
  WTSReset = 7,         // "reset"
  WTSDown = 8,          // "down"
  WTSInit = 9,          // "init"
};

struct session_info {
  std::uint32_t session_id = 0;
  std::string user;  // UTF-8
  session_state state = WTSActive;

  bool operator==(const session_info& other) const {
    return session_id == other.session_id && user == other.user && state == other.state;
  }
};

// The console session's id, or NO_CONSOLE_SESSION.
std::uint32_t active_console_session_id();

// The user name of a session (the console's or a further one) as UTF-16; ERROR_FILE_NOT_FOUND
// for a session that does not exist, ERROR_BADDB for a session file that is not valid.
std::uint32_t query_session_user_name(std::uint32_t session_id, std::u16string& user);

// Every session of the machine: the console session first (always active), then the further
// sessions in their file's order, leaving out one that claims the console's id. ERROR_BADDB for a
// session file that is not valid (nothing is listed then).
std::uint32_t enumerate_sessions(std::vector<session_info>& sessions);

// Puts a user at the console (session ids are never NO_CONSOLE_SESSION), or nobody.
bool set_console_session(std::uint32_t session_id, const std::string& user);
bool clear_console_session();

// Replaces the further sessions (an empty list removes the file). False with errno EINVAL for an
// id NO_CONSOLE_SESSION, a state past WTSInit or a user name that is not UTF-8.
bool set_other_sessions(const std::vector<session_info>& sessions);

}  // namespace winsys
