#pragma once
// The shell: creating a shortcut file, collecting the programs that the user's shortcuts point
// to, and a file's icon as a bitmap file image. Each call enters COM on the calling thread for
// its own duration. Stateless: any thread.

#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace vexo::util::platform {

// Writes a link at link_path to target, whose parent folder becomes the link's working folder,
// replacing an existing link. False when COM or the save failed.
bool create_shortcut(const boost::filesystem::path& target, const boost::filesystem::path& link_path);

// The shortcut folders in their fixed order: desktop, public desktop, Start menu, common Start
// menu, common programs' "Accessories", the taskbar's pinned items, application shortcuts, and
// the Windows "SystemApps" folder; folders that cannot be had are left out.
void collect_shortcut_folders(std::vector<boost::filesystem::path>& folders);

// Appends (once each) the ".exe" targets of the ".lnk" files directly in the shortcut folders,
// and the MicrosoftEdge.exe of the Edge packages in "SystemApps". cancel is asked before each
// entry; true moves on to the next folder. A folder that does not exist lists nothing; one that
// cannot be listed throws boost::filesystem::filesystem_error; links that cannot be read are
// skipped.
void enumerate_shortcuts(std::vector<std::string>& targets, std::function<bool()> cancel);

// The file's first icon as the bytes of a 32-bit BMP file (rows top-down); empty when the file
// has no icon.
std::string icon_to_bitmap(const boost::filesystem::path& file);

}  // namespace vexo::util::platform
