/*
 * Looks up system folders and the running executable's location. Where a known folder or the
 * executable cannot be found, the failure is logged and the result is an empty path.
 */
#include "vexo/util/platform/folders.h"

#include "../log.h"
#include "winsys/module_file_name.h"
#include "winsys/temp_path.h"

namespace vexo::util::platform {

namespace fs = boost::filesystem;

fs::path get_known_folder_path(winsys::known_folder_id id, const std::string& user) {
  std::string path;
  const winsys::hresult result = winsys::get_known_folder_path(id, user, path);
  if (result != winsys::S_OK) {
    VEXO_UTIL_LOG_WARNING("SHGetKnownFolderPath failed (hr=0x%x)\n", static_cast<unsigned>(result));
    return fs::path();
  }
  return fs::path(path);
}

fs::path get_profile_directory() { return get_known_folder_path(winsys::FOLDERID_Profile); }

fs::path logging_config_file() {
  const fs::path program_data = get_known_folder_path(winsys::FOLDERID_ProgramData);
  // Without this check the join would give the relative path Vexo/logging.json, which depends on
  // the working directory.
  if (program_data.empty()) return fs::path();
  return program_data / "Vexo" / "logging.json";
}

fs::path get_os_temp_directory() { return fs::path(winsys::get_temp_path()); }

namespace {

fs::path executable_path() {
  std::string path;
  if (!winsys::get_module_file_name(path)) {
    VEXO_UTIL_LOG_ERROR("Failed to get the executable's path, errno: %d\n", errno);
    return fs::path();
  }
  return fs::path(path);
}

}  // namespace

fs::path get_executable_directory() { return executable_path().parent_path(); }

// The file name without its last extension, so app.exe gives app; an unknown executable gives an
// empty string.
std::string get_executable_name() { return executable_path().stem().string(); }

}  // namespace vexo::util::platform
