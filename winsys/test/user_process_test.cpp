/*
 * User tokens are looked up from a console session or an account name and then used to start
 * programs under that identity. The started program is a small Python script that reports its ids,
 * folder, arguments and environment as JSON, which the test compares with the token. Changing
 * identity needs root, so those checks are left out for other users. A scoped machine root keeps
 * the session settings apart from the real machine's.
 */
#include "winsys/user_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "scoped_machine_root.h"
#include "test_processes.h"
#include "winsys/console_session.h"
#include "winsys/errors.h"

namespace {

// Writes what the started program sees (ids, groups, folder, arguments, environment, whether a
// descriptor of the starter leaked, its session) as JSON to argv[1].
constexpr const char* report_program =
    "import json, os, sys\n"
    "fd = int(sys.argv[2])\n"
    "try:\n"
    "    os.fstat(fd); leaked = True\n"
    "except OSError:\n"
    "    leaked = False\n"
    "out = {'uid': os.getuid(), 'euid': os.geteuid(), 'gid': os.getgid(), 'groups': os.getgroups(),\n"
    "       'cwd': os.getcwd(), 'args': sys.argv[3:], 'env': dict(os.environ), 'leaked': leaked,\n"
    "       'sid': os.getsid(0)}\n"
    "tmp = sys.argv[1] + '.tmp'\n"
    "open(tmp, 'w').write(json.dumps(out))\n"
    "os.rename(tmp, sys.argv[1])\n";

// A folder every user may write to, removed with its content.
class shared_folder {
 public:
  shared_folder() {
    std::string base = "/tmp/user_process.XXXXXX";
    // mkdtemp gives access to its owner alone, so the mode is widened afterwards; otherwise a
    // program running as nobody could not write its report here.
    EXPECT_NE(::mkdtemp(&base[0]), nullptr);
    path_ = base;
    ::chmod(path_.c_str(), 0777);
  }
  ~shared_folder() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

nlohmann::json wait_for_report(const std::string& file) {
  // Up to 200 waits of 50 ms, 10 seconds in all. The script writes to a .tmp name and renames it,
  // so once the file exists its content is complete.
  for (int i = 0; i < 200 && !std::filesystem::exists(file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // With exceptions turned off, text that is not JSON gives a discarded value, which the caller's
  // is_object check catches.
  return nlohmann::json::parse(winsys_test::read_file(file), nullptr, false);
}

TEST(UserProcess, TokensComeFromTheConsoleSessionAndTheAccountDatabase) {
  winsys_test::scoped_machine_root root;
  winsys::user_token token;
  EXPECT_EQ(winsys::query_user_token(1, token), winsys::ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(winsys::set_console_session(1, "no-such-user-here"));
  // The session exists now but its user has no account, which is a different error from having no
  // such session.
  EXPECT_EQ(winsys::query_user_token(1, token), winsys::ERROR_NOT_FOUND);
  ASSERT_TRUE(winsys::set_console_session(3, "nobody"));
  // Making 3 the console session replaced session 1, so 1 is unknown again.
  EXPECT_EQ(winsys::query_user_token(1, token), winsys::ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(winsys::query_user_token(3, token), winsys::ERROR_SUCCESS);
  EXPECT_EQ(token.user, "nobody");
  EXPECT_EQ(token.uid, 65534u);
  EXPECT_EQ(token.home, "/nonexistent");
  const std::vector<std::string> environment = winsys::user_environment(token);
  // The whole list is compared in order, so a variable added to the environment has to be added
  // here as well.
  EXPECT_EQ(environment, (std::vector<std::string>{"HOME=/nonexistent", "USER=nobody", "LOGNAME=nobody",
                                                   "SHELL=/usr/sbin/nologin", "PATH=/usr/local/bin:/usr/bin:/bin",
                                                   "NIMBRA_MACHINE_ROOT=" + root.path()}));
  // A further session's user has a token too.
  ASSERT_TRUE(winsys::set_other_sessions({{5, "root", winsys::WTSDisconnected}}));
  ASSERT_EQ(winsys::query_user_token(5, token), winsys::ERROR_SUCCESS);
  EXPECT_EQ(token.uid, 0u);

  winsys::user_token own;
  ASSERT_EQ(winsys::open_process_token(own), winsys::ERROR_SUCCESS);
  EXPECT_EQ(own.uid, ::geteuid());
  // Root holds every privilege; anybody else a standard user's five. Only one starts enabled.
  EXPECT_EQ(own.privileges.size(), ::geteuid() == 0 ? 35u : 5u);
  EXPECT_EQ(std::count_if(own.privileges.begin(), own.privileges.end(), [](const auto& p) { return p.second; }), 1);
}

TEST(UserProcess, StartsTheProgramAsTheUserWithItsArgumentsWhole) {
  winsys_test::scoped_machine_root root;
  shared_folder folder;
  // The number of this descriptor goes to the script, whose fstat on it must fail.
  const int leak = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(leak, 0);
  struct launch_case {
    const char* user;
    bool needs_root;
  };
  const launch_case cases[] = {{"nobody", true}, {"root", true}};
  for (const launch_case& c : cases) {
    // Both cases are passed over without root, and the test then ends with no start made.
    if (c.needs_root && ::geteuid() != 0) continue;
    winsys::user_token token;
    ASSERT_EQ(winsys::user_token_by_name(c.user, token), winsys::ERROR_SUCCESS);
    const std::string out = folder.path() + "/" + c.user + ".json";
    std::uint32_t pid = 0;
    // After -c the script sees the report file as argv[1] and the descriptor as argv[2]; the last
    // two arguments, one with a space and one with quotes, must arrive unsplit and unchanged.
    ASSERT_EQ(winsys::create_process_as_user(token, "/usr/bin/python3",
                                             {"-c", report_program, out, std::to_string(leak), "two words", "\"q\""},
                                             folder.path(), winsys::user_environment(token), pid),
              winsys::ERROR_SUCCESS)
        << c.user;
    EXPECT_NE(pid, 0u);
    // The call returns while the program is still running, so its report has to be waited for.
    const nlohmann::json report = wait_for_report(out);
    ASSERT_TRUE(report.is_object()) << c.user;
    EXPECT_EQ(report["uid"], token.uid) << c.user;
    EXPECT_EQ(report["euid"], token.uid) << c.user;
    EXPECT_EQ(report["gid"], token.gid) << c.user;
    EXPECT_EQ(report["cwd"], folder.path()) << c.user;
    EXPECT_EQ(report["args"], (std::vector<std::string>{"two words", "\"q\""})) << c.user;
    EXPECT_EQ(report["env"]["HOME"], token.home) << c.user;
    EXPECT_EQ(report["env"]["USER"], c.user) << c.user;
    EXPECT_EQ(report["env"]["NIMBRA_MACHINE_ROOT"], root.path()) << c.user;
    EXPECT_FALSE(report["env"].contains("NIMBRA_SOURCE_DIR")) << c.user;
    EXPECT_FALSE(report["leaked"].get<bool>()) << c.user;
    // A different session id means the program is detached from the session the test runs in.
    EXPECT_NE(report["sid"], ::getsid(0)) << c.user;
    if (std::string(c.user) == "nobody") {
      // Just nobody's own group: supplementary groups of the root process that started it must not
      // carry over.
      EXPECT_EQ(report["groups"], (std::vector<unsigned>{65534}));
    }
  }
  ::close(leak);
}

TEST(UserProcess, RefusalsAndFailedStarts) {
  winsys_test::scoped_machine_root root;
  // The caller's own user, so that no change of identity comes before the checks.
  winsys::user_token self;
  ASSERT_EQ(winsys::open_process_token(self), winsys::ERROR_SUCCESS);
  // A value other than 0, so the check after the first failure shows that the call cleared it.
  std::uint32_t pid = 7;
  EXPECT_EQ(winsys::create_process_as_user(self, "/no/such/program", {}, "", {}, pid), winsys::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(pid, 0u);
  // A relative path is rejected as a bad parameter, not looked up in a folder.
  EXPECT_EQ(winsys::create_process_as_user(self, "relative/program", {}, "", {}, pid),
            winsys::ERROR_INVALID_PARAMETER);
  // The program exists here, so the error comes from the missing working folder.
  EXPECT_EQ(winsys::create_process_as_user(self, "/bin/true", {}, "/no/such/folder", {}, pid),
            winsys::ERROR_FILE_NOT_FOUND);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  // Somebody other than root may not start a program as another user.
  const int code = winsys_test::in_child([&] {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Exit code 90 marks a failed change of identity, 91 a wrong result from the call.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 90;
    std::uint32_t child = 0;
    return winsys::create_process_as_user(self, "/bin/true", {}, "", {}, child) == winsys::ERROR_PRIVILEGE_NOT_HELD
               ? 0
               : 91;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
