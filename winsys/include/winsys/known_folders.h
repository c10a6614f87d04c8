#pragma once
// The Windows known folders (SHGetKnownFolderPath). Each folder has its usual Windows place on
// drive C of the machine root: machine-wide ones ("C:\ProgramData") and per-user ones under the
// user's profile ("C:\Users\<user>\AppData\Local"). Like the folders of an installed Windows they
// exist: a lookup creates a missing one (mode 0755). A folder that cannot be had is a failure,
// never a relative path. Thread-safe; the machine root is read on every call.

#include <cstdint>
#include <string>
#include <string_view>

#include "winsys/com.h"

namespace winsys {

// The folders the service names. Values are this layer's own.
enum known_folder_id : std::uint32_t {
  FOLDERID_ApplicationShortcuts = 1,
  FOLDERID_CommonPrograms = 2,
  FOLDERID_CommonStartMenu = 3,
  FOLDERID_Desktop = 4,
  FOLDERID_LocalAppData = 5,
  FOLDERID_Profile = 6,
  FOLDERID_ProgramData = 7,
  FOLDERID_ProgramFiles = 8,
  FOLDERID_PublicDesktop = 9,
  FOLDERID_RoamingAppData = 10,
  FOLDERID_StartMenu = 11,
  FOLDERID_System = 12,
  FOLDERID_UserPinned = 13,
  FOLDERID_UserProfiles = 14,
  FOLDERID_Windows = 15,
};

// The folder's Windows path ("C:\Users\alice\Desktop") for the user, or for the calling identity
// (the effective user) when user is empty. E_INVALIDARG for an unknown id or a user name that is
// not a plain name.
hresult known_folder_windows_path(known_folder_id id, std::string_view user, std::string& path);

// The folder's path on this machine, created when missing. S_OK, or E_INVALIDARG as above, or
// the HRESULT of the Windows code of the failed creation (0x80070003 when a file stands in the
// way). path is left empty on failure.
hresult get_known_folder_path(known_folder_id id, std::string_view user, std::string& path);

}  // namespace winsys
