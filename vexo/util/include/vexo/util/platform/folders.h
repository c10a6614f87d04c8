#pragma once
// Where things are: the Windows known folders (under the machine root), the temporary folder,
// the logging file, the running executable's folder and name. A folder that cannot be had is
// an empty path after a log entry ("util"), never a relative one. Stateless: any thread.

#include <string>

#include <boost/filesystem/path.hpp>

#include "winsys/known_folders.h"

namespace vexo::util::platform {

// The known folder of the user (empty: the calling identity); empty after the Warning
// "SHGetKnownFolderPath failed (hr=0x%x)" when it cannot be had.
boost::filesystem::path get_known_folder_path(winsys::known_folder_id id, const std::string& user = {});

// The calling identity's profile folder.
boost::filesystem::path get_profile_directory();

// "Vexo/logging.json" in the ProgramData folder; empty when that folder cannot be had.
boost::filesystem::path logging_config_file();

// The temporary folder with its trailing separator.
boost::filesystem::path get_os_temp_directory();

// The folder of the running executable; empty when it cannot be found.
boost::filesystem::path get_executable_directory();

// The running executable's file name without its extension; empty when it cannot be found.
std::string get_executable_name();

}  // namespace vexo::util::platform
