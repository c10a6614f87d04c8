// Known folders under the machine root, the temporary folder, the logging file and the
// executable's folder and name.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "EnvironmentGuard.h"
#include "FileTestUtil.h"
#include "util_log.h"
#include "vexo/util/platform/folders.h"

namespace vexo::util::platform {
namespace {

namespace fs = boost::filesystem;
using ostrel::util::LoggerMgr;
using ostrel::util::test::TempFolder;

// The root is built before any lookup, because every expected path starts at root.Path(). An empty
// user is passed for the machine-wide folders; a named user selects the tree below C/Users, so
// "bob" with the Desktop id gives C/Users/bob/Desktop.
TEST(KnownFolders, LieUnderTheMachineRootAndExist) {
  TempFolder root;
  struct folder_case {
    winsys::known_folder_id id;
    const char* user;
    const char* below_root;
  };
  const folder_case cases[] = {
      {winsys::FOLDERID_ProgramData, "", "C/ProgramData"},
      {winsys::FOLDERID_ProgramFiles, "", "C/Program Files"},
      {winsys::FOLDERID_System, "", "C/Windows/System32"},
      {winsys::FOLDERID_PublicDesktop, "", "C/Users/Public/Desktop"},
      {winsys::FOLDERID_LocalAppData, "alice", "C/Users/alice/AppData/Local"},
      {winsys::FOLDERID_Desktop, "bob", "C/Users/bob/Desktop"},
  };
  for (const folder_case& c : cases) {
    const fs::path folder = get_known_folder_path(c.id, c.user);
    EXPECT_EQ(folder, fs::path(root.Path()) / c.below_root);
    // The test makes none of these directories itself, so the folder has to be on disk by the time
    // the lookup returns.
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
  }
  EXPECT_EQ(logging_config_file(), fs::path(root.Path()) / "C/ProgramData/Vexo/logging.json");
}

TEST(KnownFolders, TheCallingIdentitysFoldersAreItsOwn) {
  TempFolder root;
  const fs::path profile = get_profile_directory();
  ASSERT_FALSE(profile.empty());
  // Only the parent is pinned, since the last component depends on the account that runs the test.
  EXPECT_EQ(profile.parent_path(), fs::path(root.Path()) / "C/Users");
  EXPECT_EQ(get_known_folder_path(winsys::FOLDERID_RoamingAppData), profile / "AppData/Roaming");
}

TEST(KnownFolders, AFolderThatCannotBeHadIsEmptyNeverRelative) {
  TempFolder root;
  test::util_log log;
  // A file where ProgramData would be: the folder cannot exist.
  fs::create_directories(fs::path(root.Path()) / "C");
  ostrel::util::test::WriteBytes(root / "C/ProgramData", "");
  EXPECT_EQ(get_known_folder_path(winsys::FOLDERID_ProgramData), fs::path());
  EXPECT_EQ(logging_config_file(), fs::path()) << "not the bare Vexo/logging.json";
  // Joined unchecked, this name would give C/Users/../escape/Desktop, which lies outside C/Users.
  EXPECT_EQ(get_known_folder_path(winsys::FOLDERID_Desktop, "../escape"), fs::path()) << "a user name is one name";
  // One warning per failed lookup, in call order: ProgramData asked for directly, ProgramData
  // again through logging_config_file(), then the rejected user name with a different code.
  EXPECT_EQ(log.messages(LoggerMgr::Warning),
            (std::vector<std::string>{"SHGetKnownFolderPath failed (hr=0x80070003)\n",
                                      "SHGetKnownFolderPath failed (hr=0x80070003)\n",
                                      "SHGetKnownFolderPath failed (hr=0x80070057)\n"}));
}

TEST(TempDirectory, IsTheRealTemporaryFolderWithItsSeparator) {
  ostrel::util::test::EnvironmentGuard guard("TMPDIR");
  struct temp_case {
    const char* tmpdir;  // null: unset
    const char* expected;
  };
  // An absolute value is used and gets a separator only if it has none; unset, relative and empty
  // values all fall back to /tmp/.
  const temp_case cases[] = {{"/var/tmp", "/var/tmp/"}, {"/var/tmp/", "/var/tmp/"}, {nullptr, "/tmp/"},
                             {"relative", "/tmp/"}, {"", "/tmp/"}};
  for (const temp_case& c : cases) {
    if (c.tmpdir != nullptr) {
      setenv("TMPDIR", c.tmpdir, 1);
    } else {
      unsetenv("TMPDIR");
    }
    // Compared as text, because a path comparison goes element by element and would not notice a
    // doubled slash.
    EXPECT_EQ(get_os_temp_directory().string(), c.expected) << (c.tmpdir ? c.tmpdir : "unset");
  }
}

TEST(Executable, FolderAndNameAreThoseOfThisProgram) {
  char self[4096];
  // readlink() writes no terminating null, so the string below is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  const fs::path exe(std::string(self, static_cast<std::size_t>(length)));
  EXPECT_EQ(get_executable_directory(), exe.parent_path());
  // The name is that of the test binary itself, so renaming the build target breaks this line.
  EXPECT_EQ(get_executable_name(), "vexo_util_test");
}

}  // namespace
}  // namespace vexo::util::platform
