/*
 * Checks where each known folder lies as a Windows path and that looking one up creates it below
 * the machine root. The first test compares only the mapping for a user named u; the others set up
 * a root and work on real folders. A failed lookup returns an error code and empties the path.
 */
#include "winsys/known_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "scoped_machine_root.h"

namespace {

using root_folder = winsys_test::scoped_machine_root;

// A missing path and a plain file both give false.
bool is_folder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

TEST(KnownFolders, EveryFolderHasItsWindowsPlace) {
  struct folder_case {
    winsys::known_folder_id id;
    const char* windows;
  };
  const folder_case cases[] = {
      {winsys::FOLDERID_ApplicationShortcuts, "C:\\Users\\u\\AppData\\Local\\Microsoft\\Windows\\Application Shortcuts"},
      {winsys::FOLDERID_CommonPrograms, "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"},
      {winsys::FOLDERID_CommonStartMenu, "C:\\ProgramData\\Microsoft\\Windows\\Start Menu"},
      {winsys::FOLDERID_Desktop, "C:\\Users\\u\\Desktop"},
      {winsys::FOLDERID_LocalAppData, "C:\\Users\\u\\AppData\\Local"},
      {winsys::FOLDERID_Profile, "C:\\Users\\u"},
      {winsys::FOLDERID_ProgramData, "C:\\ProgramData"},
      {winsys::FOLDERID_ProgramFiles, "C:\\Program Files"},
      {winsys::FOLDERID_PublicDesktop, "C:\\Users\\Public\\Desktop"},
      {winsys::FOLDERID_RoamingAppData, "C:\\Users\\u\\AppData\\Roaming"},
      {winsys::FOLDERID_StartMenu, "C:\\Users\\u\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu"},
      {winsys::FOLDERID_System, "C:\\Windows\\System32"},
      {winsys::FOLDERID_UserPinned, "C:\\Users\\u\\AppData\\Roaming\\Microsoft\\Internet Explorer\\Quick Launch\\User Pinned"},
      {winsys::FOLDERID_UserProfiles, "C:\\Users"},
      {winsys::FOLDERID_Windows, "C:\\Windows"},
  };
  for (const folder_case& c : cases) {
    std::string path;
    EXPECT_EQ(winsys::known_folder_windows_path(c.id, "u", path), winsys::S_OK);
    EXPECT_EQ(path, c.windows);
  }
}

TEST(KnownFolders, LookupsMakeTheFolderUnderTheRoot) {
  root_folder root;
  std::string path;
  ASSERT_EQ(winsys::get_known_folder_path(winsys::FOLDERID_CommonPrograms, "", path), winsys::S_OK);
  // Drive C: becomes the folder C in the root and backslashes become slashes. The missing parents
  // are made on the way.
  EXPECT_EQ(path, root / "C/ProgramData/Microsoft/Windows/Start Menu/Programs");
  EXPECT_TRUE(is_folder(path));
  // A folder that already exists is no error.
  ASSERT_EQ(winsys::get_known_folder_path(winsys::FOLDERID_CommonPrograms, "", path), winsys::S_OK) << "again";
}

TEST(KnownFolders, FailuresGiveNoPath) {
  root_folder root;
  struct failure_case {
    const char* name;
    winsys::known_folder_id id;
    const char* user;
    winsys::hresult expected;
  };
  // User names that could lead out of their own folder are refused. 0x80070003 is Windows error 3,
  // path not found, in its HRESULT form.
  const failure_case cases[] = {
      {"unknown id", static_cast<winsys::known_folder_id>(999), "", winsys::E_INVALIDARG},
      {"user climbing out", winsys::FOLDERID_Desktop, "..", winsys::E_INVALIDARG},
      {"user with a separator", winsys::FOLDERID_Desktop, "a\\b", winsys::E_INVALIDARG},
      {"user with a slash", winsys::FOLDERID_Desktop, "a/b", winsys::E_INVALIDARG},
      {"file in the way", winsys::FOLDERID_Windows, "", static_cast<winsys::hresult>(0x80070003u)},
  };
  // C is made by hand so that a plain file can take the place of C/Windows, which the last case
  // then runs into.
  ASSERT_EQ(mkdir((root / "C").c_str(), 0755), 0);
  winsys_test::write_file(root / "C/Windows", "");
  for (const failure_case& c : cases) {
    // Filled beforehand so that the empty result proves the lookup cleared it.
    std::string path = "stale";
    EXPECT_EQ(winsys::get_known_folder_path(c.id, c.user, path), c.expected) << c.name;
    EXPECT_EQ(path, "") << c.name;
  }
}

}  // namespace
