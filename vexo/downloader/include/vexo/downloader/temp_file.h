#pragma once
// Fresh private temporary files: a new name "%%%%-%%%%-%%%%-%%%%" (random lower-case hex) in the
// folder (empty: the system's temporary folder), created exclusively with mode 0600, never
// through a link. Stateless: any thread.

#include <string>

#include <boost/filesystem/path.hpp>

namespace vexo::downloader {

// The open descriptor (the caller closes it) and its path; -1 and an empty path on failure,
// with errno set.
int create_temp_file(const boost::filesystem::path& folder, boost::filesystem::path& path);

// The folder create_temp_file uses for `folder`: itself, or the system's temporary folder when
// it is empty.
boost::filesystem::path temp_file_folder(const boost::filesystem::path& folder);

// True when the name is one create_temp_file makes.
bool is_temp_file_name(const std::string& name);

}  // namespace vexo::downloader
