#pragma once
// The MIME type of a file by its extension, compared exactly (".html" "text/html", ".json"
// "text/json", ".png", ".gif", ".jpg"); "application/octet-stream" for any other extension or
// none. The table is built once on first use. Any thread.

#include <string>

#include <boost/filesystem/path.hpp>

namespace vexo::util::platform {

std::string get_mime_type(const boost::filesystem::path& path);

}  // namespace vexo::util::platform
