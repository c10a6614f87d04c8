#pragma once
// Programs started as another user: the stand-in of a session user's primary token (the user's
// account as the system knows it), that user's own environment, and a detached process that
// runs with the user's ids and groups from an argument vector (no shell). Starting a process
// as somebody else needs root; a process may always start one as its own user. Stateless, any
// thread; results are Windows codes.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "winsys/token_privileges.h"

namespace winsys {

struct user_token {
  std::string user;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::string home;
  std::string shell;
  token_privileges privileges;  // what the token holds, and what of it is enabled
};

// The token of the user signed in to the session (winsys/console_session.h): ERROR_FILE_NOT_FOUND
// for a session that does not exist, ERROR_NOT_FOUND for a user the system does not know.
std::uint32_t query_user_token(std::uint32_t session_id, user_token& token);

// The token of a user named by the system's account database.
std::uint32_t user_token_by_name(const std::string& user, user_token& token);

// The token of the running process: its effective user's.
std::uint32_t open_process_token(user_token& token);

// A fresh environment of the user, nothing inherited but the machine root: HOME, USER,
// LOGNAME, SHELL, PATH, and NIMBRA_MACHINE_ROOT when the caller has one (the product's programs
// find the machine through it). Entries are NAME=value.
std::vector<std::string> user_environment(const user_token& token);

// The well-known groups of the running process's token: "S-1-5-4" (INTERACTIVE) when it has a
// controlling terminal, then "S-1-5-6" (SERVICE) when the service manager started it (its parent
// is the init process, or systemd marked it with INVOCATION_ID).
std::vector<std::string> process_token_group_sids();

// Starts `executable` (a Windows or Linux absolute path) with exactly these arguments and
// environment entries, in `working_folder` (empty: the caller's), as the token's user with
// their groups, in a session of its own with /dev/null on its standard streams and no other
// descriptor of the caller. It is not waited for and never left a zombie. ERROR_PRIVILEGE_NOT_HELD
// when the caller is not root and the user is not the caller; the code of a failed exec (the
// executable missing: ERROR_FILE_NOT_FOUND) or of a failed identity change otherwise.
std::uint32_t create_process_as_user(const user_token& token, const std::string& executable,
                                     const std::vector<std::string>& arguments,
                                     const std::string& working_folder,
                                     const std::vector<std::string>& environment, std::uint32_t& process_id);

}  // namespace winsys
