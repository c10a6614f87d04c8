// Shortcuts written and enumerated through the shell-link layer, icons as bitmap files (checked
// with file(1)), and the MIME table.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "FileTestUtil.h"
#include "RunCommand.h"
#include "vexo/util/platform/folders.h"
#include "vexo/util/platform/mime.h"
#include "vexo/util/platform/shell.h"
#include "winsys/com.h"
#include "winsys/shell_icons.h"
#include "winsys/shell_link.h"

namespace vexo::util::platform {
namespace {

namespace fs = boost::filesystem;
using ostrel::util::test::TempFolder;
using ostrel::util::test::WriteBytes;

// Tests shortcuts, icons and MIME types in a throwaway root folder, reading each result back by a
// path other than the code that made it. Links are saved and then loaded again through the
// shell-link layer, and bitmap bytes are compared with the installed pixels. The enumeration tests
// share a fixture that creates the searched folders and addresses them by index, so the order of
// that list matters to them all. A TempFolder has to exist before a known folder is looked up,
// since the expected public paths lie below it.
winsys::shell_link load_link(const fs::path& file) {
  winsys::shell_link link;
  EXPECT_EQ(link.load(file.string()), winsys::S_OK) << file;
  return link;
}

TEST(CreateShortcut, RecordsTargetAndItsFolderAndReplacesAnOldLink) {
  TempFolder root;
  const fs::path desktop = get_known_folder_path(winsys::FOLDERID_PublicDesktop);
  const fs::path target = fs::path(root.Path()) / "C/Program Files/NIMBRA/nimbra.exe";
  // The first link points elsewhere on purpose: if the second call kept the old file, the target
  // and working folder checks below would see /elsewhere.
  ASSERT_TRUE(create_shortcut("/elsewhere/old.exe", desktop / "Nimbra.lnk"));
  ASSERT_TRUE(create_shortcut(target, desktop / "Nimbra.lnk"));
  const winsys::shell_link link = load_link(desktop / "Nimbra.lnk");
  EXPECT_EQ(link.path(), target.string());
  EXPECT_EQ(link.working_directory(), target.parent_path().string());
  EXPECT_EQ(link.arguments(), "");
  // A count of zero means each successful COM initialisation was paired with its release, on the
  // replacing call too.
  EXPECT_EQ(winsys::com_state().com_count, 0u) << "COM was left again";
}

TEST(CreateShortcut, FailsWithoutItsFolderOrWithoutCom) {
  TempFolder root;
  EXPECT_FALSE(create_shortcut("/x/app.exe", fs::path(root.Path()) / "missing/a.lnk"));
  // The folder for a.lnk exists, unlike the one above, so only the injected COM failure can make
  // this call return false.
  winsys::inject_init_failure(winsys::E_OUTOFMEMORY);
  EXPECT_FALSE(create_shortcut("/x/app.exe", fs::path(root.Path()) / "a.lnk"));
  // Setting S_OK clears the injected failure, so that later tests in the same process can use COM.
  winsys::inject_init_failure(winsys::S_OK);
  EXPECT_FALSE(fs::exists(fs::path(root.Path()) / "a.lnk"));
}

// Members are built before SetUp runs, so root is already in place when the folder list is
// collected. Tests pick folders by index: 0 and 1 are the desktops, 2 and 3 the start menus, 7 is
// SystemApps.
class shortcut_folders : public ::testing::Test {
 protected:
  void SetUp() override {
    collect_shortcut_folders(folders);
    // create_directories accepts a folder that already exists, which matters because some entries
    // lie inside others: folder 4 is below folder 3.
    for (const fs::path& folder : folders) fs::create_directories(folder);
  }

  void link(const fs::path& file, const std::string& target) {
    winsys::shell_link made;
    made.set_path(target);
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on without
    // the link.
    ASSERT_EQ(made.save(file.string()), winsys::S_OK);
  }

  TempFolder root;
  std::vector<fs::path> folders;
};

// Four entries hang off the user's profile and four off the machine-wide tree. A change of order
// here also changes what the indexes in the other tests mean.
TEST_F(shortcut_folders, AreTheEightFoldersInTheirOrder) {
  const fs::path r = root.Path();
  const std::string profile = get_profile_directory().string();
  const std::vector<fs::path> expected = {
      fs::path(profile) / "Desktop",
      r / "C/Users/Public/Desktop",
      fs::path(profile) / "AppData/Roaming/Microsoft/Windows/Start Menu",
      r / "C/ProgramData/Microsoft/Windows/Start Menu",
      r / "C/ProgramData/Microsoft/Windows/Start Menu/Programs/Accessories",
      fs::path(profile) / "AppData/Roaming/Microsoft/Internet Explorer/Quick Launch/User Pinned/TaskBar",
      fs::path(profile) / "AppData/Local/Microsoft/Windows/Application Shortcuts",
      r / "C/Windows/SystemApps",
  };
  EXPECT_EQ(folders, expected);
}

TEST_F(shortcut_folders, EnumerationListsEachProgramOnce) {
  link(folders[0] / "app.lnk", "/opt/app/app.exe");
  link(folders[1] / "same app.lnk", "/opt/app/app.exe");  // a second way to the same program
  link(folders[2] / "notes.lnk", "/home/notes.txt");      // a document, not a program
  link(folders[3] / "tool.LNK", "/opt/tool.exe");         // the extension is compared exactly
  link(folders[4] / "empty.lnk", "");
  // A file with the right extension but unreadable content must be skipped without ending the run;
  // folders 6 and 7 come after it and are still expected in the result.
  WriteBytes((folders[5] / "broken.lnk").string(), "not a link file");
  fs::create_directories(folders[2] / "Programs");
  link(folders[2] / "Programs" / "deep.lnk", "/opt/deep.exe");  // only the folders themselves
  link(folders[6] / "game.lnk", "/games/game.exe");
  // This folder holds programs rather than links: MicrosoftEdge.exe is listed by its own path,
  // while other.exe beside it is not.
  const fs::path edge = folders[7] / "Microsoft.MicrosoftEdge_8wekyb3d8bbwe";
  fs::create_directories(edge);
  WriteBytes((edge / "MicrosoftEdge.exe").string(), "");
  WriteBytes((edge / "other.exe").string(), "");

  // The entry put in beforehand shows that results are appended to the caller's list and do not
  // replace it.
  std::vector<std::string> targets = {"/already/listed.exe"};
  enumerate_shortcuts(targets, [] { return false; });
  EXPECT_EQ(targets, (std::vector<std::string>{"/already/listed.exe", "/opt/app/app.exe", "/games/game.exe",
                                               (edge / "MicrosoftEdge.exe").string()}));
}

TEST_F(shortcut_folders, CancelMovesOnToTheNextFolder) {
  link(folders[0] / "a.lnk", "/a.exe");
  link(folders[1] / "b.lnk", "/b.exe");
  std::vector<std::string> targets;
  enumerate_shortcuts(targets, [] { return true; });
  EXPECT_TRUE(targets.empty());
  // Cancelled in the desktop folder only: the next folder is still read.
  int asked = 0;
  // The first question is answered with true and ends folder 0 before a.exe is added; the later
  // ones get false, so b.exe from folder 1 is listed.
  enumerate_shortcuts(targets, [&] { return ++asked == 1; });
  EXPECT_EQ(targets, std::vector<std::string>{"/b.exe"});
  // nullptr becomes an empty std::function, which throws when it is called. The links made above
  // ensure that it is called.
  EXPECT_THROW(enumerate_shortcuts(targets, nullptr), std::bad_function_call);
}

TEST_F(shortcut_folders, AMissingFolderListsNothingAndOneThatCannotBeListedEndsTheRun) {
  // Index 6 is left in place to show that the run continues past the missing folders 4 and 5.
  link(folders[0] / "a.lnk", "/a.exe");
  // A fresh machine has the known folders but none of the sub-folders appended to them.
  for (const std::size_t sub_folder : {4, 5, 7}) fs::remove(folders[sub_folder]);
  link(folders[6] / "g.lnk", "/g.exe");
  std::vector<std::string> targets;
  enumerate_shortcuts(targets, [] { return false; });
  EXPECT_EQ(targets, (std::vector<std::string>{"/a.exe", "/g.exe"}));
  // A file where a folder belongs cannot be listed.
  WriteBytes(folders[4].string(), "");
  // A missing folder is tolerated, but a path that exists and is no folder raises the filesystem
  // error through to the caller.
  EXPECT_THROW(enumerate_shortcuts(targets, [] { return false; }), fs::filesystem_error);
}

TEST(IconToBitmap, WritesA32BitTopDownBitmapFile) {
  TempFolder root;
  const std::string program = root / "app.exe";
  WriteBytes(program, "MZ");
  winsys::icon_image icon;
  icon.width = 3;
  icon.height = 2;
  // 3 x 2 pixels at 4 bytes each make 24 bytes. The values run from 0 to 230, all different, so
  // swapped rows or channels would show.
  for (int i = 0; i < 24; ++i) icon.pixels.push_back(static_cast<std::uint8_t>(i * 10));
  ASSERT_EQ(winsys::install_file_icon(program, icon), winsys::S_OK);

  const std::string bmp = icon_to_bitmap(program);
  // 54 is the 14-byte file header plus the 40-byte info header. Rows of 32-bit pixels need no
  // padding, so exactly 24 bytes follow.
  ASSERT_EQ(bmp.size(), 54u + 24u);
  EXPECT_EQ(bmp.substr(54), std::string(icon.pixels.begin(), icon.pixels.end()));
  const std::string path = root / "icon.bmp";
  WriteBytes(path, bmp);
  const auto described = ostrel::util::test::RunCommand("file -b '" + path + "'");
  EXPECT_EQ(described.status, 0);
  // The negative height marks the rows as stored top-down, which is why the pixels can be compared
  // above without flipping them.
  EXPECT_NE(described.out.find("PC bitmap, Windows 3.x format, 3 x -2 x 32"), std::string::npos) << described.out;
  EXPECT_NE(described.out.find("image size 24"), std::string::npos) << described.out;
}

// A file without an icon and a file that does not exist give the same empty string, so a caller
// cannot tell them apart.
TEST(IconToBitmap, IsEmptyWithoutAnIcon) {
  TempFolder root;
  WriteBytes(root / "plain.txt", "text");
  EXPECT_EQ(icon_to_bitmap(root / "plain.txt"), "");
  EXPECT_EQ(icon_to_bitmap(root / "missing.exe"), "");
}

TEST(MimeType, ComesFromTheExtensionComparedExactly) {
  struct mime_case {
    const char* path;
    const char* type;
  };
  // Other spellings and upper case fall back to application/octet-stream. In dir.d/file the dot
  // belongs to the folder, so the file counts as having no extension.
  const mime_case cases[] = {
      {"index.html", "text/html"},    {"index.htm", "application/octet-stream"},
      {"photo.jpg", "image/jpg"},     {"photo.jpeg", "application/octet-stream"},
      {"logo.png", "image/png"},      {"LOGO.PNG", "application/octet-stream"},
      {"anim.gif", "image/gif"},      {"/srv/data.json", "text/json"},
      {"README", "application/octet-stream"}, {"dir.d/file", "application/octet-stream"},
  };
  for (const mime_case& c : cases) EXPECT_EQ(get_mime_type(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace vexo::util::platform
