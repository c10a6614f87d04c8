/*
 * Drives the service frame through the winsys dispatcher and checks what it reports and logs. A
 * test service posts its controls from on_start, run() delivers them once the start is over, and
 * the recorded status reports or log lines are compared afterwards. The scripts whose start
 * succeeds end with a stop or shutdown control, so the last state reported is STOPPED.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "LoggerTestUtil.h"
#include "scoped_machine_root.h"
#include "vexo/updater/service.h"
#include "vexo/updater/service_base.h"
#include "winsys/console_session.h"
#include "winsys/errors.h"
#include "winsys/service_dispatcher.h"

namespace {

using ostrel::util::test::GlobalSink;
using winsys::service_status_report;

// A frame whose operations do what the case asks; the start posts the case's controls.
class scripted_service : public vexo::windows::service_base {
 public:
  scripted_service() : service_base(u"ScriptedService", true, true, false) {}
  std::function<void()> start = [] {};
  std::function<void()> stop = [] {};
  std::function<void()> shutdown = [] {};
  std::vector<std::uint32_t> controls_after_start;

 protected:
  void on_start(std::uint32_t, char16_t**) override {
    for (std::uint32_t control : controls_after_start) winsys::post_service_control(control, 0, nullptr);
    start();
  }
  void on_stop() override { stop(); }
  void on_shutdown() override { shutdown(); }
};

struct report {
  std::uint32_t state;
  std::uint32_t check_point;
  std::uint32_t exit_code;
  bool operator==(const report& o) const {
    return state == o.state && check_point == o.check_point && exit_code == o.exit_code;
  }
};

// gtest finds this by argument-dependent lookup and prints a mismatch as, for instance, {3, cp 2,
// exit 0} instead of raw bytes.
void PrintTo(const report& r, std::ostream* out) {
  *out << "{" << r.state << ", cp " << r.check_point << ", exit " << r.exit_code << "}";
}

std::vector<report> reports() {
  std::vector<report> seen;
  for (const service_status_report& r : winsys::service_status_reports()) {
    // Session change 0x80, shutdown 0x04 and stop 0x01 add up to 0x85; 0x10 is a service with its
    // own process. These values hold for each report, so they are checked here and left out of the
    // struct.
    EXPECT_EQ(r.controls_accepted, 0x85u);
    EXPECT_EQ(r.service_type, 0x10u);
    EXPECT_EQ(r.wait_hint, 0u);
    seen.push_back({r.current_state, r.check_point, r.win32_exit_code});
  }
  return seen;
}

class ServiceFrameTest : public ::testing::Test {
 protected:
  // The reports are kept outside the fixture, so a test starts by emptying them.
  void SetUp() override { winsys::clear_service_status_reports(); }
  winsys_test::scoped_machine_root root;
};

// Each case runs in a process of its own, so the process's check points start at 1 here.
TEST_F(ServiceFrameTest, StartAndStopReportTheirStatesWithRisingCheckPoints) {
  scripted_service service;
  EXPECT_EQ(service.status().current_state, winsys::SERVICE_START_PENDING);
  service.controls_after_start = {winsys::SERVICE_CONTROL_STOP};
  ASSERT_EQ(service.run(), winsys::ERROR_SUCCESS);
  EXPECT_FALSE(service.start_failed());
  // State, check point, exit code: start pending takes 1, running shows 0, stop pending takes 2
  // and stopped shows 0. Running does not use up a number.
  EXPECT_EQ(reports(), (std::vector<report>{{2, 1, 0}, {4, 0, 0}, {3, 2, 0}, {1, 0, 0}}));
}

TEST_F(ServiceFrameTest, FailedOperationsDecideTheReportedState) {
  // A stop that throws goes back to the state before it, giving 4, 3, 4, and the shutdown after it
  // adds the closing 1. A start that throws jumps from pending to 1, with the thrown number as
  // exit code if it was a std::uint32_t.
  const struct {
    const char* name;
    std::function<void(scripted_service&)> arrange;
    std::vector<std::uint32_t> controls;
    bool start_fails;
    std::vector<std::uint32_t> states;  // after the start's own pending report
    std::uint32_t last_exit_code;
  } cases[] = {
      {"start throws a Windows code", [](scripted_service& s) { s.start = [] { throw std::uint32_t{1067}; }; },
       {}, true, {1}, 1067},
      {"start throws something else", [](scripted_service& s) { s.start = [] { throw std::runtime_error("x"); }; },
       {}, true, {1}, 0},
      {"stop throws, then shutdown",
       [](scripted_service& s) { s.stop = [] { throw std::runtime_error("x"); }; },
       {winsys::SERVICE_CONTROL_STOP, winsys::SERVICE_CONTROL_SHUTDOWN}, false, {4, 3, 4, 1}, 0},
      {"shutdown stops at once", [](scripted_service&) {}, {winsys::SERVICE_CONTROL_SHUTDOWN}, false, {4, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so without this a case would also count the reports of
    // the cases before it.
    winsys::clear_service_status_reports();
    scripted_service service;
    c.arrange(service);
    service.controls_after_start = c.controls;
    ASSERT_EQ(service.run(), winsys::ERROR_SUCCESS);
    EXPECT_EQ(service.start_failed(), c.start_fails);
    const std::vector<report> seen = reports();
    ASSERT_EQ(seen.size(), c.states.size() + 1);
    EXPECT_EQ(seen.front().state, winsys::SERVICE_START_PENDING);
    for (std::size_t i = 0; i < c.states.size(); ++i) {
      EXPECT_EQ(seen[i + 1].state, c.states[i]) << i;
      // Only zero or non-zero is compared, because the counter runs on from case to case in this
      // process.
      const bool counted = c.states[i] != winsys::SERVICE_RUNNING && c.states[i] != winsys::SERVICE_STOPPED;
      EXPECT_EQ(seen[i + 1].check_point != 0, counted) << i;
    }
    EXPECT_EQ(seen.back().exit_code, c.last_exit_code);
  }
}

// The updater's service with its start and stop left out: only the session log is looked at.
class session_logging_service : public vexo::windows::service {
 public:
  session_logging_service() : service(u"SessionService", true, true, false) {}

 protected:
  // Sends the case's controls; they arrive once the start has been reported.
  void on_start(std::uint32_t, char16_t**) override {
    winsys::wts_session_notification alice;
    alice.session_id = 1;
    winsys::wts_session_notification nobody;
    nobody.session_id = 9;
    // Type 5 is a named event, 12 lies past the last name, 7 comes without data and 11 belongs to
    // a session without a user. The stop at the end closes the script.
    winsys::post_service_control(winsys::SERVICE_CONTROL_SESSIONCHANGE, 5, &alice);
    winsys::post_service_control(winsys::SERVICE_CONTROL_SESSIONCHANGE, 12, &alice);
    winsys::post_service_control(winsys::SERVICE_CONTROL_SESSIONCHANGE, 7, nullptr);
    winsys::post_service_control(winsys::SERVICE_CONTROL_SESSIONCHANGE, 11, &nobody);
    winsys::post_service_control(winsys::SERVICE_CONTROL_STOP, 0, nullptr);
  }
  void on_stop() override {}
};

TEST_F(ServiceFrameTest, SessionChangesAreLoggedWithTheSessionsUser) {
  // Session 1 gets a user so that its lines show alice; session 9 is left without one.
  ASSERT_TRUE(winsys::set_console_session(1, "alice"));
  GlobalSink sink("service_windows");
  session_logging_service service;
  ASSERT_EQ(service.run(), winsys::ERROR_SUCCESS);
  std::vector<std::string> lines;
  for (const auto& record : sink.Written()) lines.push_back(record.message);
  // The failed user query is logged ahead of the event it belongs to, and the event still appears,
  // with an empty name. Missing data leaves just the one line, without an event name.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "on_session_change (event_type=WTS_SESSION_LOGON, session=1, username=alice)\n",
                       "on_session_change (event_type=unknown, session=1, username=alice)\n",
                       "  service_base::on_session_change: null data\n",
                       "  WTSQuerySessionInformation failed: error=2\n",
                       "on_session_change (event_type=WTS_SESSION_TERMINATE, session=9, username=)\n",
                       "SERVICE_CONTROL_STOP\n"}));
  // A stop is the service manager's ordinary request: no Error line for it.
  EXPECT_EQ(sink.Written().back().level, ostrel::util::LoggerMgr::Info);
}

// The index in the list is the event type: 5 gives WTS_SESSION_LOGON. The edges 0 and 12 and the
// largest 32-bit value have to give "unknown".
TEST(ServiceSessionNames, EveryEventTypeHasItsName) {
  const char* expected[] = {"unknown",
                            "WTS_CONSOLE_CONNECT",
                            "WTS_CONSOLE_DISCONNECT",
                            "WTS_REMOTE_CONNECT",
                            "WTS_REMOTE_DISCONNECT",
                            "WTS_SESSION_LOGON",
                            "WTS_SESSION_LOGOFF",
                            "WTS_SESSION_LOCK",
                            "WTS_SESSION_UNLOCK",
                            "WTS_SESSION_REMOTE_CONTROL",
                            "WTS_SESSION_CREATE",
                            "WTS_SESSION_TERMINATE",
                            "unknown"};
  for (std::uint32_t type = 0; type < std::size(expected); ++type) {
    EXPECT_STREQ(vexo::windows::service::session_event_name(type), expected[type]) << type;
  }
  EXPECT_STREQ(vexo::windows::service::session_event_name(0xFFFFFFFFu), "unknown");
}

}  // namespace
