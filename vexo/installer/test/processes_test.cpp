// Programs the installer starts: launchables as the console user or detached (real processes
// that report what they got), the uninstaller run to its end within a limit, its private copy,
// and the next build's installer found and checked in its depot.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "EnvironmentGuard.h"
#include "installer_fixture.h"
#include "vexo/configuration/paths.h"
#include "vexo/installer/processes.h"
#include "vexo/util/digest.h"
#include "winsys/console_session.h"

namespace vexo::installer::test {
namespace {

// Starts real child processes through the installer and judges each launch by what is left behind:
// files the children write, the changed command object, and log lines. The fixture points TMPDIR
// into its own tree and opens a shared folder, because a child may run under another uid than the
// test. Detached launches hand back nothing to wait on, so success is seen by polling for a file,
// and a refused launch by that file still being absent after a short pause. Later tests build on
// this by laying out depots whose manifests name the program to find, check and finally start.
constexpr ostrel::util::ui32 info = ostrel::util::LoggerMgr::Info;
constexpr ostrel::util::ui32 error = ostrel::util::LoggerMgr::Error;

// Writes the program's uid, folder and arguments as JSON to argv[1].
constexpr const char* report_program =
    "import json, os, sys\n"
    "out = {'uid': os.getuid(), 'cwd': os.getcwd(), 'args': sys.argv[2:], 'home': os.environ.get('HOME')}\n"
    "open(sys.argv[1] + '.tmp', 'w').write(json.dumps(out))\n"
    "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n";

class processes_test : public installer_test {
 protected:
  void SetUp() override {
    // The private copy of the uninstaller is expected exactly one folder below this path, and a
    // failed copy must leave it empty.
    temp_ = root() / "tmp";
    fs::create_directories(temp_);
    ::setenv("TMPDIR", temp_.c_str(), 1);
    // A folder every user may write the report to.
    shared_ = root() / "shared";
    // The modes are set by chmod afterwards because folders are created subject to the umask. Root
    // needs 0755 so that another user can pass through it to the shared folder.
    fs::create_directories(shared_);
    ::chmod(root().c_str(), 0755);
    ::chmod(shared_.c_str(), 0777);
  }

  // Polls up to 200 times at 50 ms, about 10 seconds. Existence is enough as a signal because the
  // reporting program writes to a ".tmp" name and renames it when finished, so a half-written
  // report is never seen. Parsing runs with exceptions off: bad text gives a discarded value,
  // which the caller catches with is_object().
  static nlohmann::json wait_for(const fs::path& file) {
    for (int i = 0; i < 200 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return nlohmann::json::parse(read_file(file), nullptr, false);
  }

  // Each argument stays its own entry, so one that contains a space is not split before it reaches
  // the code under test.
  static protocol::installer::CommandLine command(const std::string& executable, std::vector<std::string> arguments) {
    protocol::installer::CommandLine c;
    c.set_executable(executable);
    for (const std::string& argument : arguments) c.add_arguments(argument);
    return c;
  }

  // Constructed with the fixture, before SetUp overwrites the variable.
  ostrel::util::test::EnvironmentGuard tmpdir_{"TMPDIR"};
  fs::path temp_;
  fs::path shared_;
};

// Covers both launch modes with one reporting program. Its uid shows who it ran as, and its
// argument list shows whether "two words" arrived as one argument.
TEST_F(processes_test, launchables_start_as_the_console_user_or_detached_with_whole_arguments) {
  struct launch_case {
    const char* what;
    const char* console_user;  // nullptr: nobody at the console
    bool as_console_user;
    int uid;  // -1: nothing starts
  };
  // Starting a process as another user needs root. Run as uid 1000, the first two rows expect -1,
  // so nothing may start, while the detached row still expects 1000.
  const bool root_user = ::geteuid() == 0;
  const launch_case cases[] = {
      {"console user nobody", "nobody", true, root_user ? 65534 : -1},
      {"console user root", "root", true, root_user ? 0 : -1},
      {"detached child", nullptr, false, static_cast<int>(::geteuid())},
      {"nobody at the console", nullptr, true, -1},
  };
  // Gives each case its own report file, so a report from an earlier case cannot satisfy a later
  // one.
  int n = 0;
  for (const launch_case& c : cases) {
    if (c.console_user != nullptr) {
      ASSERT_TRUE(winsys::set_console_session(1, c.console_user));
    } else {
      // The session set by an earlier row would otherwise still be in place for the rows that need
      // an empty console.
      ASSERT_TRUE(winsys::clear_console_session());
    }
    const fs::path out = shared_ / ("report" + std::to_string(n++) + ".json");
    installer inst;
    // With "-c", Python puts "-c" itself in argv[0], so the report path is argv[1] and the
    // reported arguments begin at argv[2].
    inst._run_command_detached(command("/usr/bin/python3", {"-c", report_program, out.string(), "two words", "x"}),
                               c.as_console_user);
    if (c.uid < 0) {
      // A launch that must not happen can only be shown by absence, so the child gets 300 ms in
      // which its report could appear.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_FALSE(fs::exists(out)) << c.what;
      continue;
    }
    const nlohmann::json report = wait_for(out);
    ASSERT_TRUE(report.is_object()) << c.what;
    EXPECT_EQ(report["uid"], c.uid) << c.what;
    EXPECT_EQ(report["args"], (std::vector<std::string>{"two words", "x"})) << c.what;
    // The working folder is the executable's own folder when started for the console user. The
    // detached start makes no such promise here.
    if (c.as_console_user) {
      EXPECT_EQ(report["cwd"], "/usr/bin") << c.what;
    }
  }
  // Checked after the loop because the lines come from different rows: the two errors belong to
  // the row that wants a console user while nobody is there.
  EXPECT_TRUE(log_.contains(error, "Can't run command, since there is no console user!\n"));
  EXPECT_TRUE(log_.contains(error, "  WTSGetActiveConsoleSessionId() says no current console!\n"));
  EXPECT_TRUE(log_.contains(info, "Creating environemnt block...\n"));
}

// The two tokens are shared by all rows, so changes add up: the second row switches off the
// privilege that the first one switched on.
TEST_F(processes_test, privileges_change_only_in_tokens_that_hold_them) {
  winsys::user_token system, user;
  ASSERT_EQ(winsys::user_token_by_name("root", system), winsys::ERROR_SUCCESS);
  ASSERT_EQ(winsys::user_token_by_name("nobody", user), winsys::ERROR_SUCCESS);
  struct privilege_case {
    const char* name;
    winsys::user_token* token;
    std::u16string privilege;
    bool enable;
    bool result;
    std::string logged;  // the Error line of a refusal
    // Used only when the change is expected to succeed, so the 0 of the unknown name is never
    // looked up.
    winsys::privilege_id id;
  };
  const privilege_case cases[] = {
      {"root may debug", &system, u"SeDebugPrivilege", true, true, "", 20},
      {"names ignore case", &system, u"sedebugPRIVILEGE", false, true, "", 20},
      {"a user may shut down", &user, u"SeShutdownPrivilege", true, true, "", 19},
      {"a user's change notifications can be switched off", &user, u"SeChangeNotifyPrivilege", false, true, "", 23},
      {"a user does not hold debugging", &user, u"SeDebugPrivilege", true, false,
       "The token does not have the specified privilege. \n", 20},
      {"nor may disable it", &user, u"SeDebugPrivilege", false, false,
       "The token does not have the specified privilege. \n", 20},
      {"a name the system does not know", &system, u"SeFlyPrivilege", true, false,
       "  LookupPrivilegeValue() error: 1313\n", 0},
  };
  for (const privilege_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log keeps growing from row to row. Only errors past this count belong to the current
    // call, and they must be exactly the one expected line, or none on success.
    const std::size_t errors_before = log_.messages(error).size();
    const winsys::token_privileges before = c.token->privileges;
    EXPECT_EQ(set_priviledge(*c.token, c.privilege, c.enable), c.result);
    const std::vector<std::string> errors = log_.messages(error);
    EXPECT_EQ(std::vector<std::string>(errors.begin() + static_cast<std::ptrdiff_t>(errors_before), errors.end()),
              c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
    // Starts from the snapshot and alters at most one entry, so a call that also touches another
    // privilege, or changes something despite refusing, fails the comparison.
    winsys::token_privileges expected = before;
    if (c.result) expected[c.id] = c.enable;
    EXPECT_EQ(c.token->privileges, expected);
  }
  // The refused requests for debugging must not have added an entry to the user's token.
  EXPECT_EQ(user.privileges.size(), 5u) << "a standard user's five";
}

TEST_F(processes_test, launch_and_wait_runs_to_the_end_within_a_limit) {
  struct wait_case {
    const char* what;
    protocol::installer::CommandLine command;
    std::chrono::milliseconds limit;
    bool result;
    std::string logged;
  };
  // The result says whether the program ran to its end, not whether it succeeded: /bin/false exits
  // with a failure and still gives true. The limit is logged in whole seconds, so 300 ms appears
  // as 0.
  const wait_case cases[] = {
      {"missing", command((root() / "nope.exe").string(), {}), std::chrono::seconds(5), false,
       "Cannot find executable: " + (root() / "nope.exe").string()},
      {"non-zero exit", command("/bin/false", {}), std::chrono::seconds(5), true, "Launching: \"/bin/false\"\n"},
      {"never ends", command("/bin/sleep", {"30"}), std::chrono::milliseconds(300), false,
       "Did not end within 0 seconds and was stopped: /bin/sleep\n"},
  };
  for (const wait_case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(launch_and_wait(c.command, c.limit), c.result) << c.what;
    // Well below the 30 seconds of the sleeping child, so a call that waited for its natural end
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.what;
    EXPECT_TRUE(log_.contains(c.result ? info : error, c.logged)) << c.what;
  }
}

TEST_F(processes_test, the_uninstaller_is_copied_into_a_private_folder_or_not_run) {
  const fs::path product = root() / "C/Program Files/NIMBRA";
  write_file(product / "uninstall.exe", "uninstaller bytes");
  write_file(product / "Qt5Core.dll", "qt");
  write_file(product / configuration::paths::crash_handler_executable_name(), "handler");
  // The drive path stands for root()/C/..., where the product was just written. The command is
  // passed by reference, and on success its executable is replaced by the path of the copy.
  protocol::installer::CommandLine c = command("C:\\Program Files\\NIMBRA\\uninstall.exe", {"--uninstall"});
  ASSERT_TRUE(copy_updater(c));
  const fs::path copy(c.executable());
  EXPECT_EQ(copy.filename(), "uninstall.exe");
  EXPECT_EQ(copy.parent_path().parent_path(), temp_);
  // lstat looks at the folder itself and would not follow a link. The mask 07777 also covers the
  // setuid, setgid and sticky bits, so the mode must be exactly 0700.
  struct stat folder {};
  ASSERT_EQ(::lstat(copy.parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(util::sha256_hex_file(copy), util::sha256_hex_file(product / "uninstall.exe"));
  // The library and the crash handler must travel with the uninstaller, since it now runs from a
  // folder away from the product.
  EXPECT_EQ(read_file(copy.parent_path() / "Qt5Core.dll"), "qt");
  EXPECT_EQ(read_file(copy.parent_path() / configuration::paths::crash_handler_executable_name()), "handler");
  EXPECT_EQ(c.arguments(0), "--uninstall");

  // A source that cannot be copied leaves the command as it was and nothing behind.
  fs::remove_all(copy.parent_path());
  protocol::installer::CommandLine missing = command("C:\\Program Files\\NIMBRA\\gone.exe", {});
  EXPECT_FALSE(copy_updater(missing));
  EXPECT_EQ(missing.executable(), "C:\\Program Files\\NIMBRA\\gone.exe");
  // Holds only because the first copy's folder was removed above. Anything left now would come
  // from the failed attempt.
  EXPECT_TRUE(fs::is_empty(temp_));
}

TEST_F(processes_test, the_next_installer_is_found_in_its_depot_and_checked) {
  // Writes the manifest and setup.exe to disk for every depot, but lists setup.exe only when the
  // caller names it. The "unlisted" row therefore has the program on disk and is refused for the
  // missing entry alone.
  auto depot = [&](const std::string& name, const std::string& manifest, std::vector<std::string> files,
                   protocol::updates::Depot::State state = protocol::updates::Depot::PRESENT) {
    protocol::updates::Depot d;
    d.set_name(name);
    d.set_state(state);
    d.set_local_folder((root() / "depots" / name).string());
    write_file(root() / "depots" / name / "manifest.json", manifest);
    write_file(root() / "depots" / name / "setup.exe", "setup of " + name);
    d.add_files("manifest.json");
    for (const std::string& file : files) d.add_files(file);
    return d;
  };
  const std::string setup = R"({"installer": {"installer": {"executable": "{depot}/setup.exe", "arguments": ["--install", "a b"]}}})";
  // The content of each setup.exe includes its depot's name. The same digest therefore matches in
  // "good" and fails in "tampered", whose file reads "setup of tampered".
  const std::string good_digest = util::sha256_hex("setup of good");
  struct find_case {
    const char* what;
    protocol::updates::Depot depot;
    bool found;
  };
  // Building the table already writes all the depots, so when the loop runs, the path
  // "{depot}/../good/setup.exe" leads to a real program. It has to be refused for leaving its
  // depot, not for being missing.
  const find_case cases[] = {
      {"not present", depot("absent", setup, {"setup.exe"}, protocol::updates::Depot::DOWNLOADED), false},
      {"no installer command", depot("plain", R"({"installer": {}})", {"setup.exe"}), false},
      {"outside its depot",
       depot("escape", R"({"installer": {"installer": {"executable": "{depot}/../good/setup.exe"}}})", {"setup.exe"}),
       false},
      {"not among the depot's files", depot("unlisted", setup, {}), false},
      {"another digest",
       depot("tampered",
             R"({"installer": {"installer": {"executable": "{depot}/setup.exe"}, "files": [{"source": "setup.exe", "sha256": ")" +
                 good_digest + R"("}]}})",
             {"setup.exe"}),
       false},
      {"good",
       depot("good",
             R"({"installer": {"installer": {"executable": "{depot}/setup.exe", "arguments": ["--install", "a b"]}, "files": [{"source": "setup.exe", "sha256": ")" +
                 good_digest + R"("}]}})",
             {"setup.exe"}),
       true},
  };
  for (const find_case& c : cases) {
    protocol::updates::Depository depository;
    *depository.add_depots() = c.depot;
    // Filled by find_installer and must stay null on refusal, so a caller cannot start something
    // that failed a check.
    std::unique_ptr<ostrel::util::ChildProcess> child;
    EXPECT_EQ(find_installer(depository, child), c.found) << c.what;
    EXPECT_EQ(child != nullptr, c.found) << c.what;
    if (child) {
      EXPECT_EQ(child->path, (root() / "depots/good/setup.exe").string());
      EXPECT_EQ(child->arguments, (std::vector<std::string>{"--install", "a b"}));
    }
  }
  // A symbolic link in place of the program is refused too.
  protocol::updates::Depository linked;
  *linked.add_depots() = depot("linked", setup, {"setup.exe"});
  // The link leads to the program of the good depot, and this manifest gives no digest, so neither
  // a missing target nor a wrong digest can explain the refusal.
  fs::remove(root() / "depots/linked/setup.exe");
  fs::create_symlink(root() / "depots/good/setup.exe", root() / "depots/linked/setup.exe");
  std::unique_ptr<ostrel::util::ChildProcess> child;
  EXPECT_FALSE(find_installer(linked, child));
  EXPECT_TRUE(log_.contains(info, "  unable to find an installer for the depository!\n"));
}

TEST_F(processes_test, the_next_builds_installer_is_started_detached) {
  // Nothing has written the next build's file yet, so there is no depot to search.
  EXPECT_FALSE(launch_updater_install());
  const fs::path folder = root() / "depots/next";
  const fs::path marker = root() / "setup-ran.txt";
  // The script writes its arguments to the marker, joined by spaces, which proves that it ran and
  // what it was given.
  write_file(folder / "setup.sh", "#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\n");
  ::chmod((folder / "setup.sh").c_str(), 0755);
  write_file(folder / "manifest.json",
             R"({"installer": {"installer": {"executable": "{depot}/setup.sh", "arguments": ["--install", "a b"]}}})");
  write_file(configuration::paths::next_file(),
             R"({"version": "3.0", "buildId": "b3", "depots": [{"name": "next", "state": "PRESENT", "localFolder": ")" +
                 folder.string() + R"(", "files": ["manifest.json", "setup.sh"]}]})");
  EXPECT_TRUE(launch_updater_install());
  for (int i = 0; i < 100 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_file(marker), "--install a b\n");

  // A program that cannot be started was not launched, whatever was found.
  fs::remove(marker);
  ::chmod((folder / "setup.sh").c_str(), 0644);
  // Without an execute bit even root cannot run the script. It is still found in its depot, so the
  // failure comes from the start itself and must turn the result to false.
  EXPECT_FALSE(launch_updater_install());
  const std::vector<std::string> errors = log_.messages(error);
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                          [](const std::string& m) { return m.rfind("Brenn Exception: ", 0) == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace vexo::installer::test
