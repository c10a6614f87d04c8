// Services started and stopped through scripted pending phases, and the facts about the machine.

#include "vexo/util/platform/system.h"

#include <gtest/gtest.h>


#include "FileTestUtil.h"
#include "ostrel/util/SystemInfo.h"
#include "RunCommand.h"
#include "util_log.h"
#include "winsys/console_session.h"
#include "winsys/os_version.h"
#include "winsys/registry.h"
#include "winsys/service_manager.h"
#include "winsys/tick_clock.h"

namespace vexo::util::platform {
namespace {

using ostrel::util::LoggerMgr;
using ostrel::util::test::TempFolder;
using winsys::service_status;
// Drives service start and stop against a simulated service manager, and checks what is reported
// about the user, system version and host. A service carries scripts of the statuses it goes
// through after a start or stop request, while a virtual clock measures how long the code waited
// without any real delay. The tests compare the result, the final state, the logged messages and
// the time waited. Virtual time is process-wide, so the fixture sets it up before each test and
// restores the real clock afterwards.
constexpr auto STOPPED = winsys::SERVICE_STOPPED;
constexpr auto START_PENDING = winsys::SERVICE_START_PENDING;
constexpr auto STOP_PENDING = winsys::SERVICE_STOP_PENDING;
constexpr auto RUNNING = winsys::SERVICE_RUNNING;

// Each case on its own machine with a virtual clock just before the tick count wraps around.
class Services : public ::testing::Test {
 protected:
  // This is 4096 ms before the 32-bit count wraps, so any case that waits longer than that runs
  // across the wrap.
  static constexpr std::uint32_t clock_start = 0xFFFFF000u;
  void SetUp() override {
    winsys::use_virtual_tick_clock(clock_start);
    // Requests are recorded across tests; clearing them lets a test compare the whole list with
    // its own requests.
    winsys::clear_service_requests();
  }
  void TearDown() override { winsys::use_real_tick_clock(); }

  // Registers a service with the status it starts in, the statuses it passes through after a start
  // or stop request, and the number of status queries that fail. Names must differ within a test,
  // because all its cases share one service manager.
  static void add(const std::string& name, service_status status,
                  std::vector<service_status> start_script = {},
                  std::vector<service_status> stop_script = {},
                  std::vector<std::string> dependencies = {}, std::uint32_t failing_queries = 0) {
    winsys::service_description service;
    service.name = name;
    service.status = status;
    service.start_script = std::move(start_script);
    service.stop_script = std::move(stop_script);
    service.dependencies = std::move(dependencies);
    service.failing_queries = failing_queries;
    ASSERT_EQ(winsys::create_service(service), winsys::ERROR_SUCCESS);
  }
  static std::uint32_t state_of(const std::string& name) {
    winsys::service_description service;
    winsys::get_service(name, service);
    return service.status.state;
  }
  // Unsigned subtraction stays right across the wrap: after 31000 ms the count reads 26904, and
  // 26904 minus clock_start is 31000 again modulo 2^32.
  static std::uint32_t elapsed() { return winsys::get_tick_count() - clock_start; }

  TempFolder root_;
};

TEST_F(Services, StartReportsWhetherTheServiceReachedRunning) {
  struct start_case {
    const char* what;
    service_status status;
    std::vector<service_status> start_script;
    std::vector<service_status> stop_script;  // the rest of a stop under way
    std::uint32_t failing_queries;
    bool started;
    std::uint32_t final_state;
    // Virtual time spent polling. Hints of 3000 give polls of 1000 ms, so two pending statuses
    // cost 2000. Hints of 20000 give polls of 2000, so the two statuses of a pending stop cost
    // 4000. Without progress under a hint of 2500, the third poll, at 3000, is the first beyond
    // the hint and ends the wait.
    std::uint32_t waited_ms;
  };
  const start_case cases[] = {
      {"stopped, no script", {STOPPED}, {}, {}, 0, true, RUNNING, 0},
      {"progress within the wait hints",
       {STOPPED}, {{START_PENDING, 1, 3000}, {START_PENDING, 2, 3000}, {RUNNING}}, {}, 0, true, RUNNING, 2000},
      {"stop pending first", {STOP_PENDING, 1, 20000}, {},
       {{STOP_PENDING, 1, 20000}, {STOP_PENDING, 2, 20000}, {STOPPED}}, 0, true, RUNNING, 4000},
      {"stops again while starting",
       {STOPPED}, {{START_PENDING, 1, 3000}, {STOPPED}}, {}, 0, false, STOPPED, 1000},
      {"no progress past the wait hint",
       {STOPPED}, {{START_PENDING, 1, 2500}}, {}, 0, false, START_PENDING, 3000},
      {"a query fails", {STOPPED}, {}, {}, 1, false, STOPPED, 0},
  };
  for (const start_case& c : cases) {
    // Sets the clock back for each case, as elapsed counts from clock_start and would otherwise
    // include the waits of earlier cases.
    winsys::use_virtual_tick_clock(clock_start);
    add(c.what, c.status, c.start_script, {}, {}, c.failing_queries);
    if (!c.stop_script.empty()) {
      // A stop is under way: its script runs from the first query on.
      winsys::service_description service;
      winsys::get_service(c.what, service);
      // The service is put back to running first, so that the request below is what brings it into
      // its stop script.
      service.status = {RUNNING};
      service.stop_script = c.stop_script;
      winsys::update_service(service);
      service_status ignored;
      // This is the service manager's own call, used to prepare the case, not the stop_service
      // under test.
      winsys::stop_service(c.what, ignored);
    }
    EXPECT_EQ(start_service(c.what), c.started) << c.what;
    EXPECT_EQ(state_of(c.what), c.final_state) << c.what;
    EXPECT_EQ(elapsed(), c.waited_ms) << c.what;
  }
}

TEST_F(Services, StartOfARunningOrMissingServiceIsRefused) {
  add("Audio", {RUNNING});
  test::util_log log;
  EXPECT_FALSE(start_service("Audio"));
  EXPECT_FALSE(start_service("Nope"));
  // The single message belongs to Audio, where 4 is the value of SERVICE_RUNNING; a missing
  // service is refused without an Info message.
  EXPECT_EQ(log.messages(LoggerMgr::Info),
            std::vector<std::string>{"Cannot start the service because it is already running, status is 4\n"});
  // Both refusals happen before any start request reaches the service manager.
  EXPECT_TRUE(winsys::service_requests().empty());
}

TEST_F(Services, StopEndsTheDependentsFirstAndReportsTheFinalState) {
  add("Base", {RUNNING});
  // The dependency is written "base" while the service is named "Base": names are matched without
  // regard to case.
  add("Middle", {RUNNING}, {}, {{STOP_PENDING, 1, 0}, {STOPPED}}, {"base"});
  add("Top", {RUNNING}, {}, {}, {"Middle"});
  add("Idle", {STOPPED}, {}, {}, {"Base"});
  {
    test::util_log log;
    EXPECT_TRUE(stop_service("Base"));
    EXPECT_EQ(log.messages(LoggerMgr::Info), std::vector<std::string>{"stop_dependent_services\n"});
  }
  // Top depends on Middle and Middle on Base, so the stops run from the outermost inwards. Idle
  // depends on Base too but is already stopped and gets no request.
  EXPECT_EQ(winsys::service_requests(), (std::vector<std::string>{"stop Top", "stop Middle", "stop Base"}));
  for (const char* name : {"Base", "Middle", "Top", "Idle"}) EXPECT_EQ(state_of(name), STOPPED) << name;

  test::util_log log;
  // A service that is already stopped counts as success, while one that cannot be opened does not.
  EXPECT_TRUE(stop_service("Base"));
  EXPECT_FALSE(stop_service("Nope"));
  EXPECT_EQ(log.messages(LoggerMgr::Info),
            (std::vector<std::string>{"Cannot stop the service because it is already stopped\n",
                                      "Cannot open service Nope\n"}));
}

TEST_F(Services, StopFailsOnAFailedQueryOrAServiceThatNeverStops) {
  struct stop_case {
    const char* what;
    service_status status;
    std::vector<service_status> stop_script;
    std::uint32_t failing_queries;
    bool stopped;
    std::vector<std::string> messages;
    // With a hint of 0 the poll is 1000 ms, and the wait is given up at 31000, the first poll
    // beyond 30 seconds. With a hint of 200000 the poll is capped at 10000: 30000 is not yet
    // beyond the limit, so a fourth wait brings it to 40000, with one pending message for each
    // wait.
    std::uint32_t waited_ms;
  };
  const std::vector<stop_case> cases = {
      {"query fails", {RUNNING}, {}, 1, false, {"Cannot query the service status of query fails\n"}, 0},
      {"never stops", {RUNNING}, {{STOP_PENDING, 1, 0}}, 0, false,
       {"stop_dependent_services\n", "there is no dependent_services\n"}, 31000},
      {"pending, then stopped", {STOP_PENDING, 1, 0}, {}, 0, true,
       {"service is stop pending\n", "service is finally stopped\n"}, 1000},
      {"pending too long", {STOP_PENDING, 1, 200000}, {}, 0, false,
       {"service is stop pending\n", "service is stop pending\n", "service is stop pending\n",
        "service is stop pending\n", "service is stop pending for too long, time out\n"},
       40000},
  };
  for (const stop_case& c : cases) {
    winsys::use_virtual_tick_clock(clock_start);
    add(c.what, c.status, {}, c.stop_script, {}, c.failing_queries);
    // what is a char pointer; turning one side into std::string compares the text rather than the
    // addresses.
    if (c.what == std::string("pending, then stopped")) {
      // The stop under way ends at the next query.
      winsys::service_description service;
      winsys::get_service(c.what, service);
      // As in the start test, the service has to be running for the request to begin the script.
      // The case "pending too long" has no script and simply keeps its pending status.
      service.status = {RUNNING};
      service.stop_script = {{STOP_PENDING, 1, 0}, {STOPPED}};
      winsys::update_service(service);
      service_status ignored;
      winsys::stop_service(c.what, ignored);
    }
    // Opened after the preparation, so that it holds only the messages of the call under test.
    test::util_log log;
    EXPECT_EQ(stop_service(c.what), c.stopped) << c.what;
    EXPECT_EQ(log.messages(LoggerMgr::Info), c.messages) << c.what;
    EXPECT_EQ(elapsed(), c.waited_ms) << c.what;
  }
}

TEST_F(Services, PollsAtATenthOfTheWaitHintWithinOneToTenSeconds) {
  struct poll_case {
    std::uint32_t wait_hint;
    std::uint32_t poll_ms;
  };
  // A tenth of the hint, held between 1000 and 10000: 9999 gives 999 and is raised to 1000, 25000
  // gives 2500, and 200000 gives 20000 and is lowered to 10000.
  const poll_case cases[] = {{0, 1000}, {9999, 1000}, {10000, 1000}, {25000, 2500}, {200000, 10000}};
  for (const poll_case& c : cases) {
    winsys::use_virtual_tick_clock(clock_start);
    const std::string name = "hint " + std::to_string(c.wait_hint);
    // One pending status before running means exactly one wait, so the elapsed time is the poll
    // interval itself.
    add(name, {STOPPED}, {{START_PENDING, 1, c.wait_hint}, {RUNNING}});
    EXPECT_TRUE(start_service(name));
    EXPECT_EQ(elapsed(), c.poll_ms) << c.wait_hint;
  }
}

TEST(SystemFacts, TheConsoleUserOrAnEmptyNameWithItsError) {
  TempFolder root;
  test::util_log log;
  EXPECT_EQ(username(), "");
  ASSERT_TRUE(winsys::set_console_session(2, "J\xc3\xbcrgen"));
  // The name comes back as the same UTF-8 bytes, although the session query below hands out
  // UTF-16.
  EXPECT_EQ(username(), "J\xc3\xbcrgen");
  // A session without a user is treated like no console at all: an empty name and the same error.
  // Only these two calls log; the successful one between them does not.
  ostrel::util::test::WriteBytes(root / "session/console.json", R"({"session_id": 2})");
  EXPECT_EQ(username(), "");
  EXPECT_EQ(log.messages(LoggerMgr::Error),
            (std::vector<std::string>{"  WTSGetActiveConsoleSessionId() says no current console!\n",
                                      "  WTSGetActiveConsoleSessionId() says no current console!\n"}));
  ostrel::util::test::WriteBytes(root / "session/console.json", R"({"session_id": 2, "user": 7})");
  // A user of the wrong type invalidates the whole record, so even its valid session number is not
  // reported.
  EXPECT_EQ(winsys::active_console_session_id(), winsys::NO_CONSOLE_SESSION);
  ASSERT_TRUE(winsys::set_console_session(3, "bob"));
  std::u16string user;
  // Session 3 is the one on the console; asking for any other number is answered with an error.
  EXPECT_EQ(winsys::query_session_user_name(4, user), winsys::ERROR_FILE_NOT_FOUND);
}

TEST(SystemFacts, OsVersionTexts) {
  TempFolder root;
  struct version_case {
    winsys::os_version version;
    const char* build;
    bool revision;
    const char* short_version;
    const char* full;
  };
  // Only 10.0 carries build and revision, and 6.4 is reported as 10.0 as well. The older versions
  // give the short text for both, and 6.0 gives empty texts. A missing build or revision leaves
  // its dot in place, as in "10.0.19042.".
  const version_case cases[] = {
      {{10, 0, 0}, "19042", true, "10.0", "10.0.19042.1052"},
      {{10, 0, 0}, "19042", false, "10.0", "10.0.19042."},
      {{10, 0, 0}, "", false, "10.0", "10.0.."},
      {{6, 4, 0}, "9841", true, "10.0", "10.0.9841.1052"},
      {{6, 3, 0}, "9600", true, "8.1", "8.1"},
      {{6, 2, 0}, "9200", true, "8.0", "8.0"},
      {{6, 1, 1}, "7601", true, "7.0", "7.0"},
      {{6, 0, 2}, "6002", true, "", ""},
  };
  for (const version_case& c : cases) {
    ASSERT_TRUE(winsys::set_os_version(c.version, c.build, 1052));
    if (!c.revision) {
      // set_os_version has just written the revision 1052, so it has to be deleted afterwards to
      // get a machine without one.
      winsys::registry_delete_value(winsys::HKEY_LOCAL_MACHINE,
                                    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "UBR");
    }
    EXPECT_EQ(get_os_short_version(), c.short_version) << c.full;
    EXPECT_EQ(get_os_version(), c.full);
  }
  EXPECT_EQ(get_os_name(), "Windows");
  EXPECT_EQ(platform_name(), "win");
}

TEST(SystemFacts, MachineIdentifierAndHostName) {
  TempFolder root;
  const std::string id = get_machine_uuid();
  EXPECT_TRUE(id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string::npos) << id;
  // Both libraries must arrive at the same identifier for one machine, or data keyed by one could
  // not be matched with the other.
  EXPECT_EQ(id, ostrel::util::SystemInfo().GetHostId());
  std::string expected = ostrel::util::test::RunCommand("hostname").out;
  // Removes the line end that the command prints, which would otherwise count towards the cut
  // below.
  expected.erase(expected.find_last_not_of("\n") + 1);
  // Names are cut to 31 characters: one of 40 is expected as its first 31, a shorter one
  // unchanged.
  EXPECT_EQ(get_hostname(), expected.substr(0, 31));
  EXPECT_EQ(get_hostname(), get_hostname());
}

}  // namespace
}  // namespace vexo::util::platform
