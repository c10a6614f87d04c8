#pragma once
// Writes the files of a depot capsule into a folder, at the relative paths the capsule names, in
// header order, copying in pieces of at most 8 MiB. Entry names stay inside the folder: an empty
// name, an absolute one, one with a ".." component, or a path named twice is refused as a
// damaged capsule; a link entry is not written (this platform's depots have no links) and is
// refused when it points outside the folder. Of a mode only the execute bits are applied: files
// are 0644 (0755 with them) and folders 0755 whatever the umask, since what is unpacked is
// installed and served to the hub's processes. Stateless: any thread.

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "vexo/pipeline/capsule_exception.h"

namespace vexo::pipeline {

// The entry names in capsule order, links included. Throws capsule_exception for a damaged
// capsule or a refused name, nlohmann::json's type_error for a malformed header entry, and the
// file system's or binary stream's errors; what was written stays for the caller to remove.
std::vector<std::string> unpack_capsule(const boost::filesystem::path& capsule, const boost::filesystem::path& folder);

// Makes the folder and its missing parents (0755), or finds it made; throws
// boost::filesystem::filesystem_error.
void make_unpacked_folder(const boost::filesystem::path& folder);

// True when the name is a relative path that stays inside the folder it is unpacked into.
bool is_safe_entry_name(const std::string& name);
// True when a link at the entry name, pointing at target, stays inside the folder.
bool is_safe_link(const std::string& name, const std::string& target);

}  // namespace vexo::pipeline
