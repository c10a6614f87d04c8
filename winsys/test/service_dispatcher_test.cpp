/*
 * Runs the service control loop in the test process around a scripted service and checks which
 * signals and posted controls reach its handler, on which thread, and what its status reports
 * leave behind. dispatch() publishes a fake_service through `current` and blocks in the loop;
 * service_main registers the handler with that object as context, then runs the test's body. The
 * body reports states and raises signals or posts controls; the handler records what arrives, and
 * the test reads that record once the loop has returned. A body that connects leads to a stopped
 * report, its own or the handler's, which ends the service.
 */
#include "winsys/service_dispatcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "scoped_machine_root.h"
#include "test_processes.h"
#include "winsys/console.h"
#include "winsys/errors.h"
#include "winsys/service_manager.h"

namespace {

using namespace winsys;

constexpr char16_t service_name[] = u"TestService";
// Pause is left out, so a posted pause must not arrive. The bits are 0x1, 0x4 and 0x80, the 0x85
// that the reports test expects in the file.
constexpr std::uint32_t accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE;

struct handled {
  std::uint32_t control;
  std::uint32_t event_type;
  // Wider than the session id, so that -1 cannot be taken for a real session.
  std::int64_t session;  // -1 without data
  bool on_dispatcher_thread;
};

// The service under test: its main routine runs `body`; its handler records each control and,
// for stop and shutdown, reports stopped.
struct fake_service {
  std::function<void()> body;
  // Filled in by the registration before the body runs; the body and the handler both report
  // through it.
  service_status_handle handle = nullptr;
  std::thread::id dispatcher_thread;
  // Guards `controls`, which the handler appends to while the body may be waiting on another
  // thread.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<handled> controls;

  // The assertion returns from this function alone: a refused report fails the test, but the
  // calling body carries on.
  void report(std::uint32_t state, std::uint32_t accepts = accepted) {
    service_status_report status;
    status.current_state = state;
    status.controls_accepted = accepts;
    ASSERT_EQ(set_service_status(handle, status), ERROR_SUCCESS);
  }
  // The predicate is checked before the first wait, so controls that came earlier count too. Gives
  // false if fewer than `count` have arrived after 10 seconds.
  bool wait_for_controls(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return controls.size() >= count; });
  }
  std::vector<handled> seen() {
    const std::lock_guard<std::mutex> lock(mutex);
    return controls;
  }
};

// A main routine is passed no context pointer, so service_main finds its service here.
fake_service* current = nullptr;

// Reads `data` as a session notification whatever the control is, so a test must post either null
// or that type.
std::uint32_t handler(std::uint32_t control, std::uint32_t event_type, void* data, void* context) {
  auto& service = *static_cast<fake_service*>(context);
  {
    // The lock ends with this block, before the stopped report, so a waiting body is not held up
    // while the report is made.
    const std::lock_guard<std::mutex> lock(service.mutex);
    const auto* session = static_cast<wts_session_notification*>(data);
    service.controls.push_back({control, event_type, session != nullptr ? std::int64_t{session->session_id} : -1,
                                std::this_thread::get_id() == service.dispatcher_thread});
  }
  service.changed.notify_all();
  // This report is what ends a service whose body left it running.
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) service.report(SERVICE_STOPPED);
  return ERROR_SUCCESS;
}

void service_main(std::uint32_t argc, char16_t** argv) {
  ASSERT_EQ(argc, 1u);
  EXPECT_EQ(std::u16string(argv[0]), service_name);
  // Registration comes first because the body reports through the handle it yields. If it fails,
  // the assertion returns and the body does not run.
  ASSERT_EQ(register_service_ctrl_handler_ex(service_name, handler, current, current->handle), ERROR_SUCCESS);
  current->body();
}

// Runs the dispatcher on this thread with the service's body.
std::uint32_t dispatch(fake_service& service) {
  // Both must be set before the loop starts: service_main reads `current`, and the handler
  // compares its own thread with the one noted here.
  current = &service;
  service.dispatcher_thread = std::this_thread::get_id();
  const service_table_entry table[] = {{service_name, service_main}, {nullptr, nullptr}};
  return start_service_ctrl_dispatcher(table);
}

std::vector<std::uint32_t> reported_states() {
  std::vector<std::uint32_t> states;
  for (const service_status_report& r : service_status_reports()) states.push_back(r.current_state);
  return states;
}

class ServiceDispatcherTest : public ::testing::Test {
 protected:
  // The reports are kept for the process, not for the machine root, so those of an earlier test
  // would otherwise be counted here.
  void SetUp() override { clear_service_status_reports(); }
  winsys_test::scoped_machine_root root;
};

TEST_F(ServiceDispatcherTest, SignalsAreTheStopAndShutdownControls) {
  const struct {
    int signal_number;
    std::uint32_t control;
  } cases[] = {{SIGTERM, SERVICE_CONTROL_STOP}, {SIGINT, SERVICE_CONTROL_STOP}, {SIGPWR, SERVICE_CONTROL_SHUTDOWN}};
  struct sigaction before {};
  // A null new action only reads the present handling; the same call after the loops shows whether
  // it was restored.
  sigaction(SIGTERM, nullptr, &before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal_number);
    clear_service_status_reports();
    fake_service service;
    service.body = [&] {
      service.report(SERVICE_START_PENDING);
      service.report(SERVICE_RUNNING);
      // Sent after the running report, so the control is not held back as it would be during a
      // start.
      kill(getpid(), c.signal_number);
    };
    ASSERT_EQ(dispatch(service), ERROR_SUCCESS);
    const std::vector<handled> seen = service.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].control, c.control);
    EXPECT_TRUE(seen[0].on_dispatcher_thread);
    // The body reports the first two states; the third is the handler's answer to the control.
    EXPECT_EQ(reported_states(),
              (std::vector<std::uint32_t>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOPPED}));
  }
  // The loop gave the signal's handling back.
  struct sigaction after {};
  sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST_F(ServiceDispatcherTest, StopDuringStartIsHeldUntilTheStartHasEnded) {
  for (const bool start_succeeds : {true, false}) {
    SCOPED_TRACE(start_succeeds);
    clear_service_status_reports();
    fake_service service;
    service.body = [&] {
      service.report(SERVICE_START_PENDING);
      kill(getpid(), SIGTERM);
      // Gives the loop time to take the signal, so that the stop is queued ahead of the shutdown
      // posted next.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_EQ(post_service_control(SERVICE_CONTROL_SHUTDOWN, 0, nullptr), ERROR_SUCCESS);
      // Time for a control let through too early to show up in the check that follows.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(service.seen().empty());
      // Leaving the pending state decides the fate of both controls: running releases the stop,
      // whose handler reports stopped before the shutdown's turn; stopped means neither is
      // delivered.
      service.report(start_succeeds ? SERVICE_RUNNING : SERVICE_STOPPED);
    };
    ASSERT_EQ(dispatch(service), ERROR_SUCCESS);
    const std::vector<handled> seen = service.seen();
    if (start_succeeds) {
      // The stop came first; the shutdown behind it found the service stopped.
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].control, SERVICE_CONTROL_STOP);
    } else {
      EXPECT_TRUE(seen.empty());
    }
  }
}

// A stop or shutdown signalled while the process prepares its service, before the loop runs, is
// neither answered as handled by a console hook nor fatal: the loop hands it to the service once
// the service runs. Each case in a process of its own, whose signal mask it changes.
TEST_F(ServiceDispatcherTest, StopsSignalledBeforeTheLoopRunsAreKeptForIt) {
  const struct {
    int signal_number;
    std::uint32_t control;
  } cases[] = {{SIGTERM, SERVICE_CONTROL_STOP}, {SIGINT, SERVICE_CONTROL_STOP}, {SIGPWR, SERVICE_CONTROL_SHUTDOWN}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal_number);
    // The child's result is 0 or a code from 10 to 15 that tells which check failed.
    const int result = winsys_test::in_child([&] {
      // Has to come before the thread below is started, since a new thread inherits the signal
      // mask of its creator.
      keep_early_service_controls();
      // The console's hook, as the program entry installs it: every event answered as handled.
      static std::atomic<int> hooked{0};
      // The count after the increment is non-zero, so each event is answered as handled; a hook
      // that ran at all is noticed later as a count other than 0.
      if (!set_console_ctrl_handler([](std::uint32_t) { return ++hooked; }, true)) return 10;
      // Signalled from a thread started since (the log's, the crash handler's keep it out too).
      std::thread([&] { kill(getpid(), c.signal_number); }).join();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const auto keeps = [&] {
        sigset_t mask;
        // With a null set, the call changes nothing and just reads the calling thread's mask.
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        return sigismember(&mask, c.signal_number) == 1;
      };
      fake_service service;
      bool service_thread_keeps = false;
      service.body = [&] {
        // Only the loop's thread takes them: the service's threads keep them out.
        service_thread_keeps = keeps();
        service.report(SERVICE_START_PENDING);
        service.report(SERVICE_RUNNING);
        // If no control comes within the 10 seconds, the body stops the service itself, so the
        // child ends with code 13 instead of hanging in the loop.
        if (!service.wait_for_controls(1)) service.report(SERVICE_STOPPED);
      };
      if (dispatch(service) != ERROR_SUCCESS) return 11;
      if (!service_thread_keeps) return 15;
      if (hooked != 0) return 12;
      const std::vector<handled> seen = service.seen();
      if (seen.size() != 1 || seen[0].control != c.control || !seen[0].on_dispatcher_thread) return 13;
      // After the loop they are kept again: the process is ending.
      return keeps() ? 0 : 14;
    });
    EXPECT_EQ(result, 0);
  }
}

TEST_F(ServiceDispatcherTest, ControlsReachTheHandlerOnlyWhenAccepted) {
  fake_service service;
  service.body = [&] {
    service.report(SERVICE_START_PENDING);
    service.report(SERVICE_RUNNING);
    wts_session_notification session;
    session.session_id = 7;
    // Posting succeeds although the pause is dropped: the result does not say whether the handler
    // will see the control.
    ASSERT_EQ(post_service_control(SERVICE_CONTROL_PAUSE, 0, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(post_service_control(SERVICE_CONTROL_SESSIONCHANGE, 5, &session), ERROR_SUCCESS);
    ASSERT_EQ(post_service_control(SERVICE_CONTROL_SESSIONCHANGE, 6, nullptr), ERROR_SUCCESS);
    // Interrogate and control 200 have no bit in `accepted`, yet both are expected to arrive.
    ASSERT_EQ(post_service_control(SERVICE_CONTROL_INTERROGATE, 0, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(post_service_control(200, 0, nullptr), ERROR_SUCCESS);
    // Two session changes, the interrogate and 200 must be in before the accepted bits shrink, or
    // those still queued could be judged by the new bits.
    ASSERT_TRUE(service.wait_for_controls(4));
    // Without the session-change bit, session changes stop reaching the service.
    service.report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
    ASSERT_EQ(post_service_control(SERVICE_CONTROL_SESSIONCHANGE, 5, &session), ERROR_SUCCESS);
    ASSERT_EQ(post_service_control(SERVICE_CONTROL_SHUTDOWN, 0, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(post_service_control(SERVICE_CONTROL_STOP, 0, nullptr), ERROR_SUCCESS);
  };
  ASSERT_EQ(dispatch(service), ERROR_SUCCESS);
  const std::vector<handled> seen = service.seen();
  // Eight controls were posted; the pause, the last session change and the shutdown were dropped,
  // which leaves five.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].control, SERVICE_CONTROL_SESSIONCHANGE);
  EXPECT_EQ(seen[0].event_type, 5u);
  EXPECT_EQ(seen[0].session, 7);
  EXPECT_EQ(seen[1].control, SERVICE_CONTROL_SESSIONCHANGE);
  EXPECT_EQ(seen[1].session, -1);
  EXPECT_EQ(seen[2].control, SERVICE_CONTROL_INTERROGATE);
  EXPECT_EQ(seen[3].control, 200u);
  EXPECT_EQ(seen[4].control, SERVICE_CONTROL_STOP);
}

TEST_F(ServiceDispatcherTest, ReportsAreRecordedInTheFileAndTheServiceDatabase) {
  service_description listed;
  listed.name = "TestService";
  // The service needs a database entry for its reported status to be read back through
  // get_service.
  ASSERT_EQ(create_service(listed), ERROR_SUCCESS);
  fake_service service;
  service_status_report running;
  running.current_state = SERVICE_RUNNING;
  running.controls_accepted = accepted;
  running.win32_exit_code = 1067;
  running.check_point = 3;
  running.wait_hint = 500;
  service.body = [&] {
    ASSERT_EQ(set_service_status(service.handle, running), ERROR_SUCCESS);
    service_status_report bad = running;
    // The refused report must leave no trace: the file is expected to hold two lines, running and
    // stopped.
    EXPECT_EQ(set_service_status(nullptr, bad), ERROR_INVALID_HANDLE);
    service_description now;
    ASSERT_EQ(get_service("TestService", now), ERROR_SUCCESS);
    // Of the report, the database status is compared by state, check point and wait hint.
    EXPECT_EQ(now.status, (service_status{SERVICE_RUNNING, 3, 500}));
    service.report(SERVICE_STOPPED);
  };
  ASSERT_EQ(dispatch(service), ERROR_SUCCESS);
  std::istringstream lines(winsys_test::read_file(service_status_report_file("TestService")));
  std::vector<nlohmann::json> reports;
  for (std::string line; std::getline(lines, line);) reports.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(reports.size(), 2u);
  // The exit code is written as given even for a running service, and each line carries the
  // reporting process's id.
  EXPECT_EQ(reports[0], (nlohmann::json{{"service_type", 0x10}, {"current_state", 4}, {"controls_accepted", 0x85},
                                        {"win32_exit_code", 1067}, {"service_specific_exit_code", 0},
                                        {"check_point", 3}, {"wait_hint", 500}, {"pid", getpid()}}));
  EXPECT_EQ(reports[1]["current_state"], 1);
  EXPECT_EQ(service_status_reports().front(), running);
}

TEST_F(ServiceDispatcherTest, MainRoutineThatNeverConnectsEndsTheLoop) {
  // This main routine returns without registering a handler, so no fake_service is needed, and a
  // pointer left by an earlier test is dropped.
  current = nullptr;
  const service_table_entry table[] = {{service_name, [](std::uint32_t, char16_t**) {}}, {nullptr, nullptr}};
  EXPECT_EQ(start_service_ctrl_dispatcher(table), ERROR_SUCCESS);
}

TEST_F(ServiceDispatcherTest, RefusedCalls) {
  const auto idle = [](std::uint32_t, char16_t**) {};
  const service_table_entry empty[] = {{nullptr, nullptr}};
  const service_table_entry two[] = {{u"A", idle}, {u"B", idle}, {nullptr, nullptr}};
  const service_table_entry no_main[] = {{u"A", nullptr}, {nullptr, nullptr}};
  EXPECT_EQ(start_service_ctrl_dispatcher(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(start_service_ctrl_dispatcher(empty), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(start_service_ctrl_dispatcher(two), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(start_service_ctrl_dispatcher(no_main), ERROR_INVALID_PARAMETER);
  // Names that are empty, dots alone or contain either kind of slash cannot serve as a single path
  // component.
  for (const char16_t* name : {u"", u".", u"..", u"a/b", u"a\\b"}) {
    const service_table_entry table[] = {{name, idle}, {nullptr, nullptr}};
    EXPECT_EQ(start_service_ctrl_dispatcher(table), ERROR_INVALID_NAME);
  }
  service_status_handle handle = nullptr;
  // No loop is running yet, so there is no service to register for or to post a control to.
  EXPECT_EQ(register_service_ctrl_handler_ex(service_name, handler, nullptr, handle), ERROR_SERVICE_NOT_IN_EXE);
  EXPECT_EQ(post_service_control(SERVICE_CONTROL_STOP, 0, nullptr), ERROR_SERVICE_NOT_ACTIVE);

  fake_service service;
  service.body = [&] {
    // Called from inside a running service: a second loop is refused, and so is a handler for a
    // name the running loop does not have.
    const service_table_entry again[] = {{u"Other", idle}, {nullptr, nullptr}};
    EXPECT_EQ(start_service_ctrl_dispatcher(again), ERROR_SERVICE_ALREADY_RUNNING);
    service_status_handle other = nullptr;
    EXPECT_EQ(register_service_ctrl_handler_ex(u"Other", handler, nullptr, other), ERROR_SERVICE_NOT_IN_EXE);
    EXPECT_EQ(other, nullptr);
    service.report(SERVICE_STOPPED);
  };
  ASSERT_EQ(dispatch(service), ERROR_SUCCESS);
  // A handle of a loop that has ended is refused.
  EXPECT_EQ(set_service_status(service.handle, service_status_report{}), ERROR_INVALID_HANDLE);
}

}  // namespace
