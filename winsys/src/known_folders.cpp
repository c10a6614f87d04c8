/*
 * Maps known folder ids to Windows paths through a fixed table, then maps those paths to folders
 * on the native disk. known_folder_windows_path only builds the string: machine-wide entries come
 * back as they stand, per-user ones go below C:\Users and the user's name. get_known_folder_path
 * builds on it, translating the result with native_path and making the missing folders, so a path
 * it returns with S_OK was a directory when checked. In both, the output path is empty after a
 * failure.
 */
#include "winsys/known_folders.h"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "machine_files.h"
#include "winsys/errors.h"
#include "winsys/machine_root.h"

namespace winsys {

namespace {

struct folder_place {
  known_folder_id id;
  bool per_user;         // below the user's profile
  const char* relative;  // below the profile, or the whole path
};

// Searched from the top by id, so the order carries no meaning. A per-user path has no leading
// backslash, because known_folder_windows_path adds one.
constexpr folder_place places[] = {
    {FOLDERID_ApplicationShortcuts, true, "AppData\\Local\\Microsoft\\Windows\\Application Shortcuts"},
    {FOLDERID_CommonPrograms, false, "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"},
    {FOLDERID_CommonStartMenu, false, "C:\\ProgramData\\Microsoft\\Windows\\Start Menu"},
    {FOLDERID_Desktop, true, "Desktop"},
    {FOLDERID_LocalAppData, true, "AppData\\Local"},
    {FOLDERID_Profile, true, ""},
    {FOLDERID_ProgramData, false, "C:\\ProgramData"},
    {FOLDERID_ProgramFiles, false, "C:\\Program Files"},
    {FOLDERID_PublicDesktop, false, "C:\\Users\\Public\\Desktop"},
    {FOLDERID_RoamingAppData, true, "AppData\\Roaming"},
    {FOLDERID_StartMenu, true, "AppData\\Roaming\\Microsoft\\Windows\\Start Menu"},
    {FOLDERID_System, false, "C:\\Windows\\System32"},
    {FOLDERID_UserPinned, true, "AppData\\Roaming\\Microsoft\\Internet Explorer\\Quick Launch\\User Pinned"},
    {FOLDERID_UserProfiles, false, "C:\\Users"},
    {FOLDERID_Windows, false, "C:\\Windows"},
};

// A user name may only name one folder below C:\Users.
bool is_plain_name(std::string_view name) {
  // native_path resolves dots, so the name ".." would turn C:\Users\..\Desktop into the Desktop
  // folder of the whole drive.
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    if (c == '\\' || c == '/' || c == ':' || c == '\0') return false;
  }
  return true;
}

// The effective user's name; 0 or the Windows code of the failure.
std::uint32_t effective_user(std::string& name) {
  std::vector<char> buffer(1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int err = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // The entry's strings did not fit: the buffer doubles, 1024 to 2048 and so on, until they do.
    if (err == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0) return error_from_errno(err);
    // getpwuid_r reports an unknown user as success with a null result, so err alone does not show
    // it.
    if (found == nullptr) return ERROR_NOT_FOUND;
    name = found->pw_name;
    return ERROR_SUCCESS;
  }
}

// Makes every missing folder of the chain; 0 or the errno of the failure.
int make_folder_chain(const std::string& path) {
  if (!make_folders(path, 0755)) return errno;
  struct stat info;
  // stat follows symbolic links, so a link to a directory passes. Anything else in the way becomes
  // ENOTDIR, which the caller maps to ERROR_PATH_NOT_FOUND.
  if (stat(path.c_str(), &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

hresult known_folder_windows_path(known_folder_id id, std::string_view user, std::string& path) {
  path.clear();
  for (const folder_place& place : places) {
    if (place.id != id) continue;
    if (!place.per_user) {
      path = place.relative;
      return S_OK;
    }
    std::string name(user);
    if (name.empty()) {
      if (const std::uint32_t code = effective_user(name)) return hresult_from_win32(code);
    }
    // Covers the looked-up name as well as one passed in.
    if (!is_plain_name(name)) return E_INVALIDARG;
    path = "C:\\Users\\" + name;
    // The profile itself has an empty relative path and must not gain a trailing backslash: for
    // "ann" it is C:\Users\ann, while the desktop is C:\Users\ann\Desktop.
    if (*place.relative != '\0') path += std::string("\\") + place.relative;
    return S_OK;
  }
  return E_INVALIDARG;
}

hresult get_known_folder_path(known_folder_id id, std::string_view user, std::string& path) {
  std::string windows_path;
  const hresult result = known_folder_windows_path(id, user, windows_path);
  // Cleared only now that `user` has been read, so `user` may be a view into `path`.
  path.clear();
  if (result != S_OK) return result;
  std::string native = native_path(windows_path);
  if (const int err = make_folder_chain(native)) {
    // Windows reports a path blocked by a file as a missing path.
    return hresult_from_win32(err == ENOTDIR || err == EEXIST ? ERROR_PATH_NOT_FOUND : error_from_errno(err));
  }
  path = std::move(native);
  return S_OK;
}

}  // namespace winsys
