/*
 * Gives the private downloads folder below the service's temporary path, or an empty path when
 * either cannot be had.
 */
#include "vexo/pipeline/downloads_folder.h"

#include <string>

#include "winsys/temp_path.h"

namespace vexo::pipeline {

boost::filesystem::path downloads_folder() {
  const std::string temp = winsys::get_service_temp_path();
  if (temp.empty()) return {};
  // Joined without a separator, so temp must already end with a slash.
  const std::string folder = temp + "com.vexo.updater.downloads";
  return winsys::make_private_folder(folder) ? boost::filesystem::path(folder) : boost::filesystem::path();
}

}  // namespace vexo::pipeline
