#pragma once
// Checks of the names that come from the update description before any of them becomes part of
// a path: a depot name is one path component of letters, digits and underscores, a build id is
// decimal, a mac is 64 hexadecimal digits. Anything else is refused, never used as a path.
// Stateless: any thread.

#include <string>

namespace vexo::pipeline {

bool is_depot_name(const std::string& name);
bool is_build_id(const std::string& build_id);
bool is_mac(const std::string& mac);

// A depot is unpacked into a staging folder beside its folder, then renamed into place: the
// model of that folder's name (for boost::filesystem::unique_path: each "%" a random lower-case
// hexadecimal digit), and whether a name is one made from it.
std::string staging_folder_model(const std::string& depot_name);
bool is_staging_folder_name(const std::string& name);

}  // namespace vexo::pipeline
