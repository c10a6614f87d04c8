#pragma once
// The hub's per-user data (its local application-data folder, the settings file and its two
// companions, the icon cache, integrations and scripts folders) made writable again for its
// owner. The repair only adds the owner's write bit and never follows a link. Stateless: any
// thread.

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace vexo::installer {

// The eight paths of the user (empty: the account this process runs as), in order.
std::vector<boost::filesystem::path> per_user_permission_paths(const std::string& user = {});

// Adds the owner's write bit: 0, or the error number; ELOOP for a link (nothing changed); -1
// when nothing is there.
int add_owner_write(const boost::filesystem::path& path);

}  // namespace vexo::installer
