// Permission repair: the per-user data of every active session's user, of every profile and of
// the own account made writable again, only by the owner's write bit and never through a link.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "installer_fixture.h"
#include "vexo/configuration/paths.h"
#include "vexo/installer/permission_repair.h"
#include "winsys/console_session.h"

namespace vexo::installer::test {
namespace {

// lstat looks at a link itself rather than its target. The mask drops the file type, so a regular
// file's 0100644 becomes 0644. A path that can't be read gives 0, which matches none of the modes
// expected here.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Lays out the data folders of several users under one machine root, with modes chosen so that a
// single added bit is visible: 0444 becomes 0644, 0400 becomes 0600 and 0555 becomes 0755.
class repair_test : public installer_test {
 protected:
  fs::path data(const std::string& user) { return root() / "C/Users" / user / "AppData/Local/NIMBRA"; }
  // The user this process runs as, by its profile folder.
  static std::string own_account() {
    // Three steps up from Users/name/AppData/Local/NIMBRA pass Local and AppData and end at the
    // user's folder, whose name is returned.
    const fs::path own = configuration::paths::local_app_data_directory();
    return own.parent_path().parent_path().parent_path().filename().string();
  }

  // The user's data folder with read-only settings files, and a scripts folder nobody may write.
  void read_only_data(const std::string& user) {
    // Everything is created first and made read-only afterwards; writing to a file with mode 0444
    // would fail for an ordinary user.
    write_file(data(user) / "settings.db", "db");
    write_file(data(user) / "settings.temp", "temp");
    fs::create_directories(data(user) / "scripts");
    ::chmod((data(user) / "settings.db").c_str(), 0444);
    ::chmod((data(user) / "settings.temp").c_str(), 0400);
    ::chmod((data(user) / "scripts").c_str(), 0555);
  }
};

TEST_F(repair_test, per_user_paths_follow_the_configuration_for_any_user) {
  const std::vector<fs::path> paths = per_user_permission_paths("alice");
  const fs::path base = data("alice");
  // The order counts as well: the base folder comes first, ahead of what lies inside it.
  EXPECT_EQ(paths, (std::vector<fs::path>{base, base / "settings.db", base / "settings.backup", base / "settings.temp",
                                          base / "icon_cache", base / "integrations", base / "integrations_config",
                                          base / "scripts"}));
  // Without a user name, the paths are those of the account the process runs as.
  EXPECT_EQ(per_user_permission_paths().front(), configuration::paths::local_app_data_directory());
}

TEST_F(repair_test, console_user_profiles_and_own_account_become_writable) {
  const std::string own_user = own_account();
  for (const std::string& user : {std::string("alice"), std::string("bob"), own_user}) read_only_data(user);
  // A link in bob's folder to a file of somebody else is not followed.
  write_file(root() / "secret", "s");
  ::chmod((root() / "secret").c_str(), 0400);
  // settings.backup is one of the per-user paths, so the link sits exactly where a repair would
  // look for a file.
  fs::create_symlink(root() / "secret", data("bob") / "settings.backup");
  ASSERT_TRUE(winsys::set_console_session(2, "alice"));

  installer inst;
  inst.repair_permissions();
  for (const std::string& user : {std::string("alice"), std::string("bob"), own_user}) {
    // Other profiles get their folders repaired; their files are theirs to fix once signed in.
    const bool signed_in = user != "bob";
    // Only the owner's write bit is added: 0444 | 0200 is 0644, and group and others gain nothing.
    EXPECT_EQ(mode_of(data(user) / "settings.db"), signed_in ? 0644u : 0444u) << user;
    EXPECT_EQ(mode_of(data(user) / "settings.temp"), signed_in ? 0600u : 0400u) << user;
    EXPECT_EQ(mode_of(data(user) / "scripts"), 0755u) << user;
  }
  EXPECT_EQ(mode_of(root() / "secret"), 0400u);
  EXPECT_TRUE(log_.contains(ostrel::util::LoggerMgr::Info,
                            "Updated permissions for \"" + (data("alice") / "settings.temp").string() +
                                "\" with result: 0\n"));
  // Alice has no settings.backup, and a path that doesn't exist must not be reported as updated.
  for (const std::string& message : log_.messages(ostrel::util::LoggerMgr::Info)) {
    EXPECT_EQ(message.find((data("alice") / "settings.backup").string()), std::string::npos) << message;
  }
}

TEST_F(repair_test, every_active_session_user_is_repaired_and_only_they) {
  for (const char* user : {"alice", "bob", "carol", "dave"}) read_only_data(user);
  ASSERT_TRUE(winsys::set_console_session(2, "alice"));
  // One session in each state next to alice's at the console; of these, only the active one counts
  // as signed in.
  ASSERT_TRUE(winsys::set_other_sessions({{3, "bob", winsys::WTSActive},
                                          {4, "carol", winsys::WTSDisconnected},
                                          {5, "dave", winsys::WTSIdle}}));
  installer inst;
  inst.repair_permissions();
  struct user_case {
    const char* user;
    bool repaired;
  };
  const user_case cases[] = {{"alice", true}, {"bob", true}, {"carol", false}, {"dave", false}};
  for (const user_case& c : cases) {
    EXPECT_EQ(mode_of(data(c.user) / "settings.db"), c.repaired ? 0644u : 0444u) << c.user;
    EXPECT_EQ(mode_of(data(c.user) / "settings.temp"), c.repaired ? 0600u : 0400u) << c.user;
    // Signed in or not, every profile's folders are reached through the profile list.
    EXPECT_EQ(mode_of(data(c.user) / "scripts"), 0755u) << c.user;
  }
}

TEST_F(repair_test, sessions_that_cannot_be_listed_leave_the_profiles_and_own_account_repaired) {
  const std::string own_user = own_account();
  read_only_data("alice");
  read_only_data(own_user);
  ASSERT_TRUE(winsys::set_console_session(2, "alice"));
  // Text that doesn't parse makes listing the sessions fail as a whole.
  write_file(root() / "session/sessions.json", "not json");
  installer inst;
  inst.repair_permissions();
  EXPECT_TRUE(log_.contains(ostrel::util::LoggerMgr::Error, "Failed to WTSEnumerateSessions. GLE: 1009\n"));
  // Alice is at the console, but that is known only through the session list, so her files stay as
  // they were. Her folders are still reached through the profiles, and the own account needs no
  // session at all.
  EXPECT_EQ(mode_of(data("alice") / "settings.db"), 0444u);
  EXPECT_EQ(mode_of(data("alice") / "scripts"), 0755u);
  EXPECT_EQ(mode_of(data(own_user) / "settings.db"), 0644u);
}

TEST_F(repair_test, without_per_user_only_the_own_account_is_repaired) {
  const std::string own_user = own_account();
  read_only_data("alice");
  read_only_data(own_user);
  ASSERT_TRUE(winsys::set_console_session(2, "alice"));
  installer inst;
  // False leaves out sessions and other profiles, so alice is passed over although she is signed
  // in.
  inst.repair_path_permissions(false);
  EXPECT_EQ(mode_of(data(own_user) / "settings.db"), 0644u);
  EXPECT_EQ(mode_of(data("alice") / "settings.db"), 0444u);
}

TEST_F(repair_test, links_are_never_followed_and_missing_paths_are_quiet) {
  write_file(root() / "elsewhere/NIMBRA/settings.db", "x");
  ::chmod((root() / "elsewhere/NIMBRA/settings.db").c_str(), 0444);
  // Only the parent is created, leaving the name NIMBRA free for the link made next.
  fs::create_directories(data("eve").parent_path());
  fs::create_symlink(root() / "elsewhere/NIMBRA", data("eve"));
  struct link_case {
    fs::path path;
    int result;
  };
  // A link anywhere on the way gives ELOOP, whether it is the last part of the path or a folder
  // above it. A missing path gives -1, so callers can tell "refused" from "not there".
  const link_case cases[] = {
      {data("eve"), ELOOP},                   // the folder itself is a link
      {data("eve") / "settings.db", ELOOP},   // reached through a linked folder
      {data("nobody-here") / "settings.db", -1},
  };
  for (const link_case& c : cases) EXPECT_EQ(add_owner_write(c.path), c.result) << c.path;
  // Both linked paths lead to a file that exists, so an unchanged mode shows that the link was
  // refused and not just that nothing was found.
  EXPECT_EQ(mode_of(root() / "elsewhere/NIMBRA/settings.db"), 0444u);
}

}  // namespace
}  // namespace vexo::installer::test
