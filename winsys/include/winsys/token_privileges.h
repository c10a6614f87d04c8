#pragma once
// The privileges of a token (winsys/user_process.h): named rights such as "SeShutdownPrivilege",
// each known to the system by a locally unique id, held by a token or not, and enabled or
// disabled in it. A token of root holds every privilege, a token of any other user the five a
// standard user holds (SeShutdownPrivilege, SeChangeNotifyPrivilege, SeUndockPrivilege,
// SeIncreaseWorkingSetPrivilege, SeTimeZonePrivilege); only SeChangeNotifyPrivilege starts
// enabled. Stateless apart from the token given: any thread, one token per thread at a time.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace winsys {

// A privilege's locally unique id; the system's numbers (SE_SHUTDOWN_PRIVILEGE is 19).
using privilege_id = std::uint32_t;

// Held privileges and whether each is enabled.
using token_privileges = std::map<privilege_id, bool>;

// The id of a privilege by its name, compared without regard to ASCII case;
// ERROR_NO_SUCH_PRIVILEGE for a name the system does not know.
std::uint32_t lookup_privilege_value(const std::u16string& name, privilege_id& id);

// What a new token of the user holds.
token_privileges default_privileges(uid_t uid);

// Enables or disables one privilege of the token: ERROR_SUCCESS, or ERROR_NOT_ALL_ASSIGNED
// (nothing changed) when the token does not hold it.
std::uint32_t adjust_token_privilege(token_privileges& privileges, privilege_id id, bool enable);

}  // namespace winsys
