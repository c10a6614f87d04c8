/*
 * Maps a file name's extension to a MIME type by exact, case-sensitive lookup: a.png gives
 * image/png, while a.PNG or a name without extension falls back to application/octet-stream.
 */
#include "vexo/util/platform/mime.h"

#include <map>

namespace vexo::util::platform {

std::string get_mime_type(const boost::filesystem::path& path) {
  static const std::map<std::string, std::string> types = {
      {".gif", "image/gif"}, {".html", "text/html"}, {".jpg", "image/jpg"},
      {".json", "text/json"}, {".png", "image/png"},
  };
  const auto found = types.find(path.extension().string());
  return found == types.end() ? "application/octet-stream" : found->second;
}

}  // namespace vexo::util::platform
