#pragma once
// Path text conversions: ASCII letters to lower case, '/' to '\'. Other bytes (UTF-8 sequences
// among them) are left as they are. Stateless: any thread.

#include <string>

#include <boost/filesystem/path.hpp>

namespace vexo::util::platform {

std::string to_lower_path(const std::string& path);
std::string to_lower_path(const boost::filesystem::path& path);
// As to_lower_path, after every '/' became '\'.
std::string to_lower_preferred_path(const std::string& path);
std::string to_lower_preferred_path(const boost::filesystem::path& path);
// Every '/' turned into '\'.
std::string to_preferred_path(const std::string& path);

}  // namespace vexo::util::platform
