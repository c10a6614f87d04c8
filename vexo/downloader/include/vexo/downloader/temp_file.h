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

// True when the name is one create_temp_file makes.
bool is_temp_file_name(const std::string& name);

}  // namespace vexo::downloader
