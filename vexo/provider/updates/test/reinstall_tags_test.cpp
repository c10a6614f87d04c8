// Which custom tags a reinstall request may pass: the tags the installer description names, and
// folders that are absolute, canonical, existing and outside the system's folders.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "FileTestUtil.h"
#include "vexo/updates/reinstall_tags.h"

namespace vexo::updates::test {
namespace {

// Destinations hold tags in braces, possibly several in one path, while detection rules hold the
// bare name: "game_root" becomes "{game_root}". An empty detection tag, an unclosed brace and a
// closing brace before the opening one add nothing.
TEST(ReinstallTags, DeclaredByDetectionRulesAndDestinations) {
  protocol::installer::Installer description;
  for (const char* destination : {"{backend_root}\\drivers", "{frontend_root}\\{plugin_path}\\x", "C:\\x",
                                  "{unclosed\\x", "}{\\y"}) {
    description.add_files()->set_destination(destination);
  }
  description.add_detection()->set_tag("game_root");
  description.add_detection()->set_tag("");
  EXPECT_EQ(declared_tags(description),
            (std::set<std::string>{"{backend_root}", "{frontend_root}", "{plugin_path}", "{game_root}"}));
}

// Drive letters map to folders below the temporary root, so "D:\Mods" is D/Mods there.
TEST(ReinstallTags, OnlyCanonicalExistingFoldersOutsideSystemFolders) {
  ostrel::util::test::TempFolder root;
  for (const char* folder : {"C/Games/Racer", "C/Windows/System32", "C/Program Files/Steam", "C/ProgramData",
                             "C/Users/alice", "D/Mods"}) {
    std::filesystem::create_directories(root / folder);
  }
  ostrel::util::test::WriteBytes(root / "C/Games/readme.txt", "text");
  // The link lies in a permitted folder but leads to Windows. Both the link and a path through it
  // must be refused.
  ASSERT_EQ(::symlink((root / "C/Windows").c_str(), (root / "C/Games/Link").c_str()), 0);

  // Accepted paths are existing folders written in their one plain form; only the case of the
  // drive letter may vary. Program Files and Users are refused themselves, but folders below them
  // are accepted.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"C:\\Games\\Racer", true},
      {"c:\\Games\\Racer", true},
      {"D:\\Mods", true},
      {"C:\\Program Files\\Steam", true},
      {"C:\\Users\\alice", true},
      {"C:\\Games\\Racer\\", false},
      {"C:/Games/Racer", false},
      {"C:\\Games\\\\Racer", false},
      {"C:\\Games\\.\\Racer", false},
      {"C:\\Games\\Racer\\..\\Racer", false},
      {"Games\\Racer", false},
      {"\\Games\\Racer", false},
      {"C:Games\\Racer", false},
      {"", false},
      {"C:\\", false},
      {"C:\\Windows", false},
      {"C:\\WINDOWS\\System32", false},
      {"C:\\Program Files", false},
      {"C:\\ProgramData", false},
      {"C:\\Users", false},
      {"C:\\Games\\Gone", false},
      {"C:\\Games\\readme.txt", false},
      {"C:\\Games\\Link", false},
      {"C:\\Games\\Link\\System32", false},
  };
  for (const auto& [path, accepted] : cases) {
    EXPECT_EQ(is_acceptable_tag_folder(path), accepted) << path;
  }

  protocol::installer::Installer description;
  description.add_files()->set_destination("{plugin_path}\\plugins");
  std::string refused;
  EXPECT_TRUE(check_reinstall_tags(description, {{"{plugin_path}", "C:\\Games\\Racer"}}, refused));
  // The folder given for {zz} is acceptable by itself, so the refusal comes from the undeclared
  // name, and that name is reported.
  EXPECT_FALSE(check_reinstall_tags(description, {{"{plugin_path}", "C:\\Games\\Racer"}, {"{zz}", "D:\\Mods"}},
                                    refused));
  EXPECT_EQ(refused, "{zz}");
}

}  // namespace
}  // namespace vexo::updates::test
