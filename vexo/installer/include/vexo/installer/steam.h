#pragma once
// Where Steam installed a game: Steam's folder from the registry ("InstallPath" under
// HKEY_LOCAL_MACHINE\SOFTWARE\Valve\Steam), then the game's application manifest in Steam's own
// library and in each further library that "steamapps/libraryfolders.vdf" lists (the old form,
// "1" "D:\\Games", and the current one, "1" { "path" "D:\\Games" }). A game folder is always
// one folder below the library's "steamapps/common". Nothing is cached. Stateless: any thread.

#include <string>

#include <boost/filesystem/path.hpp>

namespace vexo::installer::steam {

// The game's installation folder (UTF-8), empty when not found or when the id is not a number.
std::string find_game_directory(const std::string& app_id);

// The folder that the library's manifest for the id names (not tested for existence); empty
// when the library has no such manifest, the manifest has no "AppState" block, or its
// "installdir" is not a single folder name.
boost::filesystem::path find_in_library(const boost::filesystem::path& library, const std::string& app_id);

}  // namespace vexo::installer::steam
