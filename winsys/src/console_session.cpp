/*
 * Keeps the machine's sessions in two JSON files in the session folder under the machine root: one
 * for the console session, one for the others. Nothing is cached, so each query reads the files
 * afresh. enumerate_sessions merges both with the console first, and the user name lookup searches
 * that merged list. The setters refuse the reserved id and user names that do not convert to
 * UTF-16, then replace a whole file at a time.
 */
#include "winsys/console_session.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <nlohmann/json.hpp>

#include "machine_files.h"
#include "winsys/errors.h"
#include "winsys/machine_root.h"
#include "winsys/unicode.h"

namespace winsys {
namespace {

// Indexed by session_state, so the order has to follow that enum: "disconnected" stands at index 4
// and is read back as state 4.
const char* const state_names[] = {"active", "connected", "connect_query", "shadow", "disconnected",
                                   "idle",   "listen",    "reset",         "down",   "init"};

std::string session_folder() { return machine_root() + "/session"; }
std::string console_file() { return session_folder() + "/console.json"; }
std::string sessions_file() { return session_folder() + "/sessions.json"; }

// ERROR_SUCCESS with the console's session, ERROR_FILE_NOT_FOUND without one.
std::uint32_t read_console(session_info& session) {
  std::string text;
  // A missing file comes out as ERROR_FILE_NOT_FOUND, which enumerate_sessions takes to mean no
  // console session.
  if (!read_file(console_file(), text)) return last_error();
  try {
    const nlohmann::json document = nlohmann::json::parse(text);
    session.session_id = document.at("session_id").get<std::uint32_t>();
    session.user = document.at("user").get<std::string>();
    session.state = WTSActive;
  } catch (const nlohmann::json::exception&) {
    return ERROR_BADDB;
  }
  // NO_CONSOLE_SESSION is what active_console_session_id returns for no session, so a file that
  // claims it as an id counts as damaged.
  return session.session_id == NO_CONSOLE_SESSION ? static_cast<std::uint32_t>(ERROR_BADDB) : ERROR_SUCCESS;
}

// The further sessions; none without a file.
std::uint32_t read_others(std::vector<session_info>& sessions) {
  std::string text;
  if (!read_file(sessions_file(), text)) return errno == ENOENT ? ERROR_SUCCESS : last_error();
  try {
    const nlohmann::json document = nlohmann::json::parse(text);
    for (const nlohmann::json& entry : document.at("sessions")) {
      session_info session;
      session.session_id = entry.at("session_id").get<std::uint32_t>();
      session.user = entry.at("user").get<std::string>();
      const std::string state = entry.at("state").get<std::string>();
      // The position found is the state's value; an unknown name gives the end position and has to
      // be refused before the cast.
      const auto named = std::find(std::begin(state_names), std::end(state_names), state);
      if (named == std::end(state_names) || session.session_id == NO_CONSOLE_SESSION) return ERROR_BADDB;
      session.state = static_cast<session_state>(named - std::begin(state_names));
      sessions.push_back(std::move(session));
    }
  } catch (const nlohmann::json::exception&) {
    return ERROR_BADDB;
  }
  return ERROR_SUCCESS;
}

}  // namespace

std::uint32_t active_console_session_id() {
  session_info console;
  // A damaged or unreadable file looks the same here as no session; enumerate_sessions tells them
  // apart.
  return read_console(console) == ERROR_SUCCESS ? console.session_id : NO_CONSOLE_SESSION;
}

std::uint32_t query_session_user_name(std::uint32_t session_id, std::u16string& user) {
  user.clear();
  std::vector<session_info> sessions;
  if (const std::uint32_t code = enumerate_sessions(sessions); code != ERROR_SUCCESS) return code;
  // The console comes first in the list, and the first match wins.
  for (const session_info& session : sessions) {
    if (session.session_id != session_id) continue;
    std::optional<std::u16string> wide = utf8_to_utf16(session.user);
    if (!wide) return ERROR_BADDB;
    user = std::move(*wide);
    return ERROR_SUCCESS;
  }
  return ERROR_FILE_NOT_FOUND;
}

std::uint32_t enumerate_sessions(std::vector<session_info>& sessions) {
  sessions.clear();
  session_info console;
  const std::uint32_t console_code = read_console(console);
  if (console_code != ERROR_SUCCESS && console_code != ERROR_FILE_NOT_FOUND) return console_code;
  // Read into a local list, so a fault halfway through leaves the caller's list empty, not partly
  // filled.
  std::vector<session_info> others;
  if (const std::uint32_t code = read_others(others); code != ERROR_SUCCESS) return code;
  if (console_code == ERROR_SUCCESS) sessions.push_back(console);
  for (session_info& session : others) {
    // An entry that repeats the console's id is dropped in favour of the console. Without a
    // console session its id means nothing, so the code is tested first.
    if (console_code != ERROR_SUCCESS || session.session_id != console.session_id) {
      sessions.push_back(std::move(session));
    }
  }
  return ERROR_SUCCESS;
}

bool set_console_session(std::uint32_t session_id, const std::string& user) {
  // The text test also protects dump(), which throws on a string that is not UTF-8.
  if (session_id == NO_CONSOLE_SESSION || !utf8_to_utf16(user)) {
    errno = EINVAL;
    return false;
  }
  // The JSON library turns a list of pairs that each begin with a string into an object, not an
  // array.
  const nlohmann::json session{{"session_id", session_id}, {"user", user}};
  return make_folders(session_folder(), 0755) && replace_file(console_file(), session.dump() + "\n", 0644);
}

bool clear_console_session() { return ::unlink(console_file().c_str()) == 0 || errno == ENOENT; }

bool set_other_sessions(const std::vector<session_info>& sessions) {
  // No file and an empty list read back the same, so removing the file is enough, and one already
  // gone is a success.
  if (sessions.empty()) return ::unlink(sessions_file().c_str()) == 0 || errno == ENOENT;
  nlohmann::json list = nlohmann::json::array();
  for (const session_info& session : sessions) {
    // The bound on the state keeps the index into state_names below within the table.
    if (session.session_id == NO_CONSOLE_SESSION || session.state > WTSInit || !utf8_to_utf16(session.user)) {
      errno = EINVAL;
      return false;
    }
    list.push_back({{"session_id", session.session_id}, {"user", session.user}, {"state", state_names[session.state]}});
  }
  const nlohmann::json document{{"sessions", list}};
  return make_folders(session_folder(), 0755) && replace_file(sessions_file(), document.dump(2) + "\n", 0644);
}

}  // namespace winsys
