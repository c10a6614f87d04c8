/*
 * Maps privilege names to their numbers and keeps track of which privileges a token holds. In the
 * held map a key means the privilege is held, and its value tells whether it is enabled. A token
 * starts from default_privileges, after which adjusting only flips values and cannot add a
 * privilege.
 */
#include "winsys/token_privileges.h"

#include <algorithm>

#include "winsys/errors.h"

namespace winsys {
namespace {

struct named_privilege {
  const char16_t* name;
  privilege_id id;
};

const named_privilege privileges[] = {
    {u"SeCreateTokenPrivilege", 2},
    {u"SeAssignPrimaryTokenPrivilege", 3},
    {u"SeLockMemoryPrivilege", 4},
    {u"SeIncreaseQuotaPrivilege", 5},
    {u"SeMachineAccountPrivilege", 6},
    {u"SeTcbPrivilege", 7},
    {u"SeSecurityPrivilege", 8},
    {u"SeTakeOwnershipPrivilege", 9},
    {u"SeLoadDriverPrivilege", 10},
    {u"SeSystemProfilePrivilege", 11},
    {u"SeSystemtimePrivilege", 12},
    {u"SeProfileSingleProcessPrivilege", 13},
    {u"SeIncreaseBasePriorityPrivilege", 14},
    {u"SeCreatePagefilePrivilege", 15},
    {u"SeCreatePermanentPrivilege", 16},
    {u"SeBackupPrivilege", 17},
    {u"SeRestorePrivilege", 18},
    {u"SeShutdownPrivilege", 19},
    {u"SeDebugPrivilege", 20},
    {u"SeAuditPrivilege", 21},
    {u"SeSystemEnvironmentPrivilege", 22},
    {u"SeChangeNotifyPrivilege", 23},
    {u"SeRemoteShutdownPrivilege", 24},
    {u"SeUndockPrivilege", 25},
    {u"SeSyncAgentPrivilege", 26},
    {u"SeEnableDelegationPrivilege", 27},
    {u"SeManageVolumePrivilege", 28},
    {u"SeImpersonatePrivilege", 29},
    {u"SeCreateGlobalPrivilege", 30},
    {u"SeTrustedCredManAccessPrivilege", 31},
    {u"SeRelabelPrivilege", 32},
    {u"SeIncreaseWorkingSetPrivilege", 33},
    {u"SeTimeZonePrivilege", 34},
    {u"SeCreateSymbolicLinkPrivilege", 35},
    {u"SeDelegateSessionUserImpersonatePrivilege", 36},
};

constexpr privilege_id change_notify = 23;
constexpr privilege_id standard_user[] = {19, 23, 25, 33, 34};

// Folds ASCII letters only, which covers the names in the table and does not depend on the locale.
char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool same_name(const std::u16string& a, const char16_t* b) {
  const std::u16string other(b);
  return a.size() == other.size() &&
         std::equal(a.begin(), a.end(), other.begin(), [](char16_t x, char16_t y) { return lower(x) == lower(y); });
}

}  // namespace

// Ignores case, so "sedebugprivilege" gives 20. Without a match the id is left as it was.
std::uint32_t lookup_privilege_value(const std::u16string& name, privilege_id& id) {
  for (const named_privilege& privilege : privileges) {
    if (same_name(name, privilege.name)) {
      id = privilege.id;
      return ERROR_SUCCESS;
    }
  }
  return ERROR_NO_SUCH_PRIVILEGE;
}

// Root holds the whole table, other users the short list; both start out disabled except for one.
token_privileges default_privileges(uid_t uid) {
  token_privileges held;
  if (uid == 0) {
    for (const named_privilege& privilege : privileges) held[privilege.id] = false;
  } else {
    for (const privilege_id id : standard_user) held[id] = false;
  }
  // Must follow the loops, which set this entry to false for either kind of user.
  held[change_notify] = true;
  return held;
}

std::uint32_t adjust_token_privilege(token_privileges& held, privilege_id id, bool enable) {
  const auto found = held.find(id);
  // A privilege that is not held is an error even when the caller wants it disabled.
  if (found == held.end()) return ERROR_NOT_ALL_ASSIGNED;
  found->second = enable;
  return ERROR_SUCCESS;
}

}  // namespace winsys
