#pragma once
// The temporary folders. The user's (GetTempPathW): $TMPDIR when it holds an absolute path, else /tmp, always
// with a trailing separator as Windows gives it. The real folder of this machine, not one under
// the machine root. Any thread; the environment is read on every call.

#include <string>

namespace winsys {

std::string get_temp_path();

// The temporary folder of the service's account (SYSTEM's C:\Windows\Temp, under the machine
// root), with a trailing separator, made owner-only (0700) when missing. Empty when it cannot
// be had. The service keeps its logs here, out of reach of other users.
std::string get_service_temp_path();

// Makes the folder (its parent must exist) owner-only (0700) when missing. True when the path
// then is a folder, not a link, of this process's user that nobody else may write.
bool make_private_folder(const std::string& path);

}  // namespace winsys
