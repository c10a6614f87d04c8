// Steam library lookup: Steam's folder from the registry, its own library, further libraries in
// the old and the current "libraryfolders.vdf" forms, and installdir values that try to leave
// the library.

#include <gtest/gtest.h>

#include "installer_fixture.h"
#include "vexo/installer/steam.h"
#include "vexo/util/registry_key.h"

namespace vexo::installer::test {
namespace {

// Lays out Steam folders under the fixture's root, names the installation in the registry, and
// asks for the game folder of an app id. The lookup goes from the InstallPath value to Steam's own
// library, then to the libraries listed in libraryfolders.vdf; in each, the app's manifest gives
// the folder name below steamapps/common. Most tests damage one link of that chain and expect an
// empty result. Several keep a valid game in place or end with a successful lookup, so that an
// empty answer can be put down to the damage.
constexpr const char* steam_windows = "C:\\Program Files (x86)\\Steam";

// The folder name goes in without escaping, so callers that want a backslash in the parsed value
// must pass it doubled.
std::string app_manifest(const std::string& installdir) {
  return "\"AppState\"\n{\n\t\"appid\"\t\t\"570\"\n\t\"Universe\"\t\t\"1\"\n\t\"installdir\"\t\t\"" + installdir +
         "\"\n}\n";
}

class installer_steam : public installer_test {
 protected:
  installer_steam() {
    util::registry_key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Valve\\Steam").set_string("InstallPath", steam_windows, true);
    // steam_ is ready here although it is declared further down, because member initializers run
    // before the constructor's body.
    fs::create_directories(steam_);
  }

  // With make_folder false, the manifest names a folder that does not exist. An empty folder name
  // creates just the common folder.
  void add_game(const fs::path& library, const std::string& folder, bool make_folder = true) {
    write_file(library / "steamapps" / "appmanifest_570.acf", app_manifest(folder));
    if (make_folder) fs::create_directories(library / "steamapps" / "common" / folder);
  }

  const fs::path steam_ = root() / "C" / "Program Files (x86)" / "Steam";
  // The place on disk for "D:\Games", the path the library lists use.
  const fs::path games_ = root() / "D" / "Games";
};

TEST_F(installer_steam, a_game_in_steams_own_library_is_found_also_through_the_executable) {
  add_game(steam_, "dota 2 beta");
  // The unreadable library list must not matter, because the game is already found in Steam's own
  // library.
  write_file(steam_ / "steamapps" / "libraryfolders.vdf", "{ broken");
  const std::string expected = (steam_ / "steamapps" / "common" / "dota 2 beta").string();
  EXPECT_EQ(steam::find_game_directory("570"), expected);
  EXPECT_EQ(steam::find_game_directory("5.7e2"), "");  // looked up as that text: no such manifest

  write_file(steam_ / "Steam.exe", "MZ");
  // InstallPath may name the program instead of its folder. The lookup then has to continue from
  // the folder that holds it.
  util::registry_key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Valve\\Steam")
      .set_string("InstallPath", std::string(steam_windows) + "\\Steam.exe", false);
  EXPECT_EQ(steam::find_game_directory("570"), expected);
}

TEST_F(installer_steam, ids_that_are_not_numbers_are_refused) {
  // A valid game is installed, and the last line finds it, so the empty answers above it come from
  // the form of the id.
  add_game(steam_, "game");
  for (const char* id : {"", " 570", "abc", "570x", "570/../x", "inf"}) {
    EXPECT_EQ(steam::find_game_directory(id), "") << id;
  }
  EXPECT_NE(steam::find_game_directory("570"), "");
}

TEST_F(installer_steam, further_libraries_in_the_old_and_the_current_form) {
  // Steam's own library has no manifest for the game, so a result can only come from the list.
  add_game(games_, "dota 2 beta");
  const std::string found = (games_ / "steamapps" / "common" / "dota 2 beta").string();
  struct library_case {
    const char* what;
    const char* vdf;
    const char* expected;  // "found" or ""
  } cases[] = {
      {"old form, doubled backslashes", R"("LibraryFolders" { "TimeNextStatsReport" "1" "1" "D:\\Games" })", "found"},
      {"old form, root key in small letters", R"("libraryfolders" { "1" "D:\\Games" })", "found"},
      {"current form", R"("libraryfolders" { "0" { "path" "C:\\Program Files (x86)\\Steam" }
                                             "1" { "path" "D:\\Games" "apps" { "570" "1234" } } })",
       "found"},
      {"numbering stops at the first gap", R"("LibraryFolders" { "1" "E:\\Other" "3" "D:\\Games" })", ""},
      {"a block without a path is passed over", R"("LibraryFolders" { "1" { "label" "" } "2" "D:\\Games" })", "found"},
      {"no LibraryFolders block", R"("Other" { "1" "D:\\Games" })", ""},
  };
  for (const auto& c : cases) {
    write_file(steam_ / "steamapps" / "libraryfolders.vdf", c.vdf);
    EXPECT_EQ(steam::find_game_directory("570"), std::string(c.expected).empty() ? "" : found) << c.what;
  }
}

TEST_F(installer_steam, a_manifest_in_steams_library_ends_the_search_even_without_its_folder) {
  // The first manifest found decides. Its folder is missing, and the complete copy in the further
  // library must not be used in its place.
  add_game(steam_, "missing", false);
  add_game(games_, "dota 2 beta");
  write_file(steam_ / "steamapps" / "libraryfolders.vdf", R"("LibraryFolders" { "1" "D:\\Games" })");
  EXPECT_EQ(steam::find_game_directory("570"), "");
}

TEST_F(installer_steam, installdir_is_one_folder_below_common) {
  // Makes C:\Windows a real folder, so the absolute path in the table is not refused merely for
  // lacking a target.
  fs::create_directories(root() / "C" / "Windows" / "System32");
  struct installdir_case {
    std::string installdir;
    std::string expected;
  } cases[] = {
      {"", (steam_ / "steamapps" / "common").string()},
      {"..\\\\..\\\\..\\\\Windows\\\\System32", ""},
      {"../../../Windows/System32", ""},
      {"..", ""},
      {"C:\\\\Windows", ""},
      {"plain name", (steam_ / "steamapps" / "common" / "plain name").string()},
  };
  for (const auto& c : cases) {
    // Names with separators or a colon are not created as folders; an empty name is passed so that
    // only common is made. The next line then replaces the manifest with the name under test. An
    // empty name gives the common folder itself.
    add_game(steam_, c.installdir.find_first_of("/\\:") == std::string::npos ? c.installdir : "", true);
    write_file(steam_ / "steamapps" / "appmanifest_570.acf", app_manifest(c.installdir));
    EXPECT_EQ(steam::find_game_directory("570"), c.expected) << c.installdir;
  }
  // The folder name counts only inside an "AppState" block.
  write_file(steam_ / "steamapps" / "appmanifest_570.acf", R"("Other" { "installdir" "x" })");
  EXPECT_EQ(steam::find_in_library(steam_, "570"), fs::path());
}

TEST_F(installer_steam, names_with_zero_bytes_control_characters_or_parent_folders_are_refused) {
  fs::create_directories(steam_ / "steamapps" / "common" / "game");
  // Each would otherwise be read up to its zero byte: "..", "game", a library that exists.
  for (const std::string& installdir : {std::string("..\0", 3), std::string("game\0x", 6), std::string("game\n"),
                                        std::string("ga\x1bme")}) {
    // The lengths given to std::string keep the zero bytes, which a plain literal would cut off,
    // so they really reach the manifest.
    write_file(steam_ / "steamapps" / "appmanifest_570.acf", app_manifest(installdir));
    EXPECT_EQ(steam::find_game_directory("570"), "") << installdir;
  }
  // Steam's own manifest would end the search before the library list is read.
  fs::remove(steam_ / "steamapps" / "appmanifest_570.acf");
  add_game(games_, "dota");
  write_file(steam_ / "steamapps" / "libraryfolders.vdf",
             std::string(R"("LibraryFolders" { "1" "D:\\Games)") + std::string("\0", 1) + "x\" }");
  EXPECT_EQ(steam::find_game_directory("570"), "");
  // A relative library, or one whose ".." could follow a link elsewhere than the text says.
  fs::create_directories(root() / "D" / "x");
  // The second path really leads to the games folder, since D/x was just created. It has to be
  // refused for its "..", not for a missing target.
  for (const std::string& library : {std::string("Games"), (root() / "D" / "x" / ".." / "Games").string()}) {
    write_file(steam_ / "steamapps" / "libraryfolders.vdf", R"("LibraryFolders" { "1" ")" + library + R"(" })");
    EXPECT_EQ(steam::find_game_directory("570"), "") << library;
  }
  // The same game is found once the library is written plainly, so the refusals above were due to
  // the path text.
  write_file(steam_ / "steamapps" / "libraryfolders.vdf", R"("LibraryFolders" { "1" "D:\\Games" })");
  EXPECT_EQ(steam::find_game_directory("570"), (games_ / "steamapps" / "common" / "dota").string());
}

TEST_F(installer_steam, a_game_folder_reached_through_a_link_is_not_found) {
  const fs::path system = root() / "C" / "Windows" / "System32";
  fs::create_directories(system);
  write_file(steam_ / "steamapps" / "libraryfolders.vdf", R"("LibraryFolders" { "1" "D:\\Games" "2" "E:\\Linked" })");
  struct link_case {
    const char* what;
    fs::path link;  // made to point at `to`
    fs::path to;
    fs::path library;  // the library whose manifest names "game"
  } cases[] = {
      {"the game folder in Steam's library", steam_ / "steamapps" / "common" / "game", system, steam_},
      {"the game folder in a further library", games_ / "steamapps" / "common" / "game", system, games_},
      {"the common folder", games_ / "steamapps" / "common", system, games_},
      {"the steamapps folder", games_ / "steamapps", root() / "elsewhere", games_},
      {"the library folder", root() / "E" / "Linked", root() / "elsewhere", root() / "E" / "Linked"},
  };
  for (const auto& c : cases) {
    // Clears what the previous row built. remove_all deletes a link without following it, so the
    // target of an old link is not emptied through it. Steam's steamapps folder goes too, which is
    // why the library list is written again.
    for (const fs::path& folder : {steam_ / "steamapps", games_, root() / "E", root() / "elsewhere"}) fs::remove_all(folder);
    write_file(steam_ / "steamapps" / "libraryfolders.vdf", R"("LibraryFolders" { "1" "D:\\Games" "2" "E:\\Linked" })");
    fs::create_directories(c.to);
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(c.to, c.link);
    // Runs after the link is made, so the folders and the manifest below are created through it.
    // For the linked steamapps folder, the game ends up in elsewhere/common/game.
    fs::create_directories(c.library / "steamapps" / "common" / "game");  // the game folder is there, past the link
    write_file(c.library / "steamapps" / "appmanifest_570.acf", app_manifest("game"));
    EXPECT_EQ(steam::find_game_directory("570"), "") << c.what;
    // The newest warning must begin with this text, which shows that the link caused the refusal
    // and not a missing folder or manifest.
    EXPECT_EQ(log_.messages(ostrel::util::LoggerMgr::Warning).back().rfind("Steam game folder passes through a link", 0), 0u)
        << c.what;
  }
}

TEST_F(installer_steam, nothing_is_found_without_steam) {
  util::registry_key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Valve\\Steam").delete_value("InstallPath");
  // The library is complete on disk, yet without the registry value there is no starting point for
  // finding it.
  add_game(steam_, "game");
  EXPECT_EQ(steam::find_game_directory("570"), "");
  // A value that names a folder that does not exist has to end the same way as no value.
  util::registry_key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Valve\\Steam").set_string("InstallPath", "C:\\Nowhere", false);
  EXPECT_EQ(steam::find_game_directory("570"), "");
}

}  // namespace
}  // namespace vexo::installer::test
