// The temporary folder, the executable's path, icons and deletions at the next restart.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scoped_machine_root.h"
#include "winsys/errors.h"
#include "winsys/module_file_name.h"
#include "winsys/pending_deletes.h"
#include "winsys/shell_icons.h"
#include "winsys/temp_path.h"

namespace {

using root_folder = winsys_test::scoped_machine_root;

TEST(ModuleFileName, IsThisProgram) {
  std::string path;
  ASSERT_TRUE(winsys::get_module_file_name(path));
  // Only the last path component is compared, because the build folder can be anywhere.
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "winsys_test");
  EXPECT_EQ(access(path.c_str(), X_OK), 0);
}

TEST(TempPath, EndsWithASeparator) {
  const std::string path = winsys::get_temp_path();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_EQ(path.back(), '/');
}

TEST(TempPath, TheServicesFolderIsPrivateAndUnderTheRoot) {
  root_folder root;
  const std::string path = winsys::get_service_temp_path();
  EXPECT_EQ(path, root / "C/Windows/Temp/");
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  // The mask 07777 also covers the set-id and sticky bits, so the mode must be exactly 0700 with
  // none of those set.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST(TempPath, PrivateFoldersRefuseLinksAndSharedFolders) {
  root_folder root;
  const std::string made = root / "made";
  EXPECT_TRUE(winsys::make_private_folder(made));
  EXPECT_TRUE(winsys::make_private_folder(made)) << "an existing private folder is fine";

  const std::string shared = root / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  // The umask can take bits away from the mode given to mkdir, so the shared mode is set by a
  // separate chmod.
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  EXPECT_FALSE(winsys::make_private_folder(shared));

  const std::string link = root / "link";
  // The link leads to the folder accepted above, so the refusal can only come from the link
  // itself.
  ASSERT_EQ(::symlink(made.c_str(), link.c_str()), 0);
  EXPECT_FALSE(winsys::make_private_folder(link));
  // The parent does not exist either: just the last folder of a path is made, not the chain above
  // it.
  EXPECT_FALSE(winsys::make_private_folder(root / "missing/parent"));
}

TEST(ShellIcons, InstalledIconsAreExtractedWhole) {
  root_folder root;
  winsys_test::write_file(root / "app.exe", "MZ");
  winsys::icon_image icon;
  icon.width = 2;
  icon.height = 2;
  // Four bytes for each pixel: 2 x 2 x 4 = 16. Distinct values make a swapped or lost byte show
  // up.
  icon.pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(winsys::install_file_icon(root / "app.exe", icon), winsys::S_OK);
  winsys::icon_image read;
  // The icon comes back at its stored 2 x 2 size although 256 is passed here.
  ASSERT_EQ(winsys::extract_icon(root / "app.exe", 0, 256, read), winsys::S_OK);
  EXPECT_EQ(read.width, 2u);
  EXPECT_EQ(read.height, 2u);
  EXPECT_EQ(read.pixels, icon.pixels);
  EXPECT_EQ(winsys::extract_icon(root / "app.exe", 1, 256, read), winsys::E_FAIL) << "one icon only";
}

TEST(ShellIcons, FilesWithoutAUsableIconGiveNone) {
  root_folder root;
  winsys::icon_image read;
  EXPECT_EQ(winsys::extract_icon(root / "missing.exe", 0, 256, read), static_cast<winsys::hresult>(0x80070002u));
  winsys_test::write_file(root / "plain.txt", "");
  // An existing file without an icon gives E_FAIL, which callers can tell from the file-not-found
  // code of a missing file.
  EXPECT_EQ(winsys::extract_icon(root / "plain.txt", 0, 256, read), winsys::E_FAIL);
  // A damaged icon file: pixels short of its size.
  winsys::icon_image icon;
  icon.width = 1;
  icon.height = 1;
  icon.pixels = {1, 2, 3, 4};
  ASSERT_EQ(winsys::install_file_icon(root / "plain.txt", icon), winsys::S_OK);
  // Icons are stored under winsys/icons by the full path of their file, so the root's own path
  // appears twice: for a root /tmp/r the icon of /tmp/r/plain.txt is
  // /tmp/r/winsys/icons/tmp/r/plain.txt.icon.
  std::string stored = winsys_test::read_file(root / "winsys/icons" + root.path() + "/plain.txt.icon");
  stored.pop_back();
  winsys_test::write_file(root / "winsys/icons" + root.path() + "/plain.txt.icon", stored);
  EXPECT_EQ(winsys::extract_icon(root / "plain.txt", 0, 256, read), winsys::E_FAIL);
  // A 1 x 1 icon needs 4 bytes and now has 3, so installing refuses it before it could be stored
  // in that state.
  icon.pixels.pop_back();
  EXPECT_EQ(winsys::install_file_icon(root / "plain.txt", icon), winsys::E_INVALIDARG);
}

TEST(PendingDeletes, RequestsAreKeptInOrder) {
  root_folder root;
  EXPECT_TRUE(winsys::pending_deletes().empty());
  EXPECT_TRUE(winsys::delete_file_at_restart("C:\\old\\a.exe"));
  EXPECT_TRUE(winsys::delete_file_at_restart("/old/b.dll"));
  EXPECT_FALSE(winsys::delete_file_at_restart("two\nlines"));
  // errno is read right after the refused call, before another library call can overwrite it.
  EXPECT_EQ(errno, EINVAL);
  // The refused request leaves no entry, and both path styles come back exactly as they were
  // given.
  EXPECT_EQ(winsys::pending_deletes(), (std::vector<std::string>{"C:\\old\\a.exe", "/old/b.dll"}));
}

}  // namespace
