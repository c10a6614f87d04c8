#include "winsys/console_session.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "machine_files.h"
#include "winsys/errors.h"
#include "winsys/machine_root.h"
#include "winsys/unicode.h"

namespace winsys {
namespace {

std::string session_file() { return machine_root() + "/session/console.json"; }

// ERROR_SUCCESS with the file's session, ERROR_FILE_NOT_FOUND without one.
std::uint32_t read_session(std::uint32_t& id, std::string& user) {
  std::string text;
  if (!read_file(session_file(), text)) return last_error();
  try {
    const nlohmann::json session = nlohmann::json::parse(text);
    id = session.at("session_id").get<std::uint32_t>();
    user = session.at("user").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return ERROR_BADDB;
  }
  return id == NO_CONSOLE_SESSION ? static_cast<std::uint32_t>(ERROR_BADDB) : ERROR_SUCCESS;
}

}  // namespace

std::uint32_t active_console_session_id() {
  std::uint32_t id = NO_CONSOLE_SESSION;
  std::string user;
  return read_session(id, user) == ERROR_SUCCESS ? id : NO_CONSOLE_SESSION;
}

std::uint32_t query_session_user_name(std::uint32_t session_id, std::u16string& user) {
  user.clear();
  std::uint32_t id = NO_CONSOLE_SESSION;
  std::string name;
  const std::uint32_t code = read_session(id, name);
  if (code != ERROR_SUCCESS) return code;
  if (id != session_id) return ERROR_FILE_NOT_FOUND;
  std::optional<std::u16string> wide = utf8_to_utf16(name);
  if (!wide) return ERROR_BADDB;
  user = std::move(*wide);
  return ERROR_SUCCESS;
}

bool set_console_session(std::uint32_t session_id, const std::string& user) {
  if (session_id == NO_CONSOLE_SESSION || !utf8_to_utf16(user)) {
    errno = EINVAL;
    return false;
  }
  const nlohmann::json session{{"session_id", session_id}, {"user", user}};
  return make_folders(machine_root() + "/session", 0755) &&
         replace_file(session_file(), session.dump() + "\n", 0644);
}

bool clear_console_session() { return ::unlink(session_file().c_str()) == 0 || errno == ENOENT; }

}  // namespace winsys
