#pragma once
// The running executable's full path (GetModuleFileNameW of the process's own module), read from
// /proc/self/exe. Any thread.

#include <string>

namespace winsys {

// False on failure with errno set (winsys::last_error () gives the Windows code).
bool get_module_file_name(std::string& path);

}  // namespace winsys
