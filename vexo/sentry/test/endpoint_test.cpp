// The two crash-reporting endpoints in a real router, with the front sending to the report
// service stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_fixture.h"

namespace vexo::crash_reporting {
namespace {

using namespace std::chrono_literals;
using test::EndpointTest;
using test::eventually;
using test::ManualEvent;
using test::message;
using test::Message;
using test::Result;
using test::Status;
using test::status_of;
using test::UserInfo;
using test::value;

// Only the updater endpoint is registered, so each change of the running state below comes from a
// message the test sends, not from a stored consent.
TEST_F(EndpointTest, TheUpdaterTakesConsentOnlyFromTheConsentKeeper) {
  test::global_log log;
  start(false);
  // Nobody serves the status here: the front waits, not opted in.
  ASSERT_TRUE(eventually([&] { return log.contains(test::waiting_for_keeper); }));
  EXPECT_FALSE(running());

  const Status on = status_of(true);
  struct Case {
    Message sent;
    int code;
    bool running;
  };
  // The rows run in order on one front, each starting from the state the previous one left. A
  // stranger's opt-in leaves it off, the keeper's turns it on, a stranger's shutdown leaves it on
  // and the keeper's turns it off. After a new opt-in, a UserInfo sent in place of a Status is
  // rejected and reporting stays on.
  const Case cases[] = {
      {message(Message::SET, "/crash_reporting/updater/status", &on, "hub-client"),
       Result::UNAUTHORIZED, false},
      {message(Message::SET, "/crash_reporting/updater/status", &on), Result::SUCCESS, true},
      {message(Message::BROADCAST, "/lifecycle/backend_shutdown", nullptr, "hub-client"),
       Result::UNAUTHORIZED, true},
      {message(Message::BROADCAST, "/lifecycle/backend_shutdown"), Result::SUCCESS, false},
      {message(Message::SET, "/crash_reporting/updater/status", &on), Result::SUCCESS, true},
      {message(Message::SET, "/crash_reporting/updater/status", &UserInfo::default_instance()),
       Result::INVALID_ARG, true},
  };
  for (const Case& c : cases) {
    const std::shared_ptr<router::request> answer = send(c.sent);
    // A broadcast has no answer, send returns null for it, so its code column is never compared;
    // the running state alone shows whether it was accepted.
    if (c.sent.verb() != Message::BROADCAST) {
      EXPECT_EQ(answer->result_code(), c.code) << c.sent.ShortDebugString();
    }
    EXPECT_TRUE(eventually([&] { return running() == c.running; })) << c.sent.ShortDebugString();
  }
  // Without the feature the crash route does not exist.
  EXPECT_EQ(send(message(Message::SET, "/crash_reporting/updater/crash"))->result_code(),
            Result::NO_SUCH_PATH);
}

// No keeper is the expected start of the service; only an answer of another kind is an error.
TEST_F(EndpointTest, TheStartUpStatusRequestLogsOnlyAStrangeAnswerAsAnError) {
  const std::string waiting = test::waiting_for_keeper;
  const std::string strange = "Received an unexpected response from /crash_reporting/status.\n";
  // Round one has no status route at all; round two has one that answers successfully, but with a
  // UserInfo. Each round expects its own log line and the absence of the other.
  for (const bool served : {false, true}) {
    test::global_log log;
    // Built by hand instead of through start(), because the strange endpoint has to be registered
    // before the router starts and asks for the status.
    make_front();
    router_ = std::make_unique<router::test::router_scope>();
    router::router::register_endpoint(updater::create_endpoint(nullptr, services()));
    if (served) {
      router::router::register_endpoint(std::make_shared<router::test::test_endpoint>(
          "strange", [](router::test::test_endpoint& endpoint) {
            endpoint.register_get(
                "/crash_reporting/status",
                [](const std::shared_ptr<router::request>& r) { return r->complete(UserInfo()); },
                nullptr);
          }));
    }
    (*router_)->start();
    ASSERT_TRUE(eventually([&] { return log.contains(served ? strange : waiting); })) << served;
    EXPECT_FALSE(log.contains(served ? waiting : strange)) << served;
    EXPECT_FALSE(running());
    // The router goes down before the front its endpoints call into; the next round builds both
    // anew.
    router_.reset();
    sentry::destroy();
  }
}

TEST_F(EndpointTest, TheBackendKeepsConsentUnderItsVersion) {
  struct Case {
    nlohmann::json stored;
    bool enabled;
    bool prompted;
    std::string version;
    bool written_back;
  };
  // The current version is 2020.03. Consent stored under 2019.01 reads as off and unprompted and
  // is written back once. The JSON text in the third row is parsed despite its extra field, and
  // its absent userPrompted reads as false. The number 42 is neither object nor text, so it counts
  // as no consent, like the last row.
  const Case cases[] = {
      {nlohmann::json{{"enabled", true}, {"userPrompted", true}, {"versionNumber", "2019.01"}},
       false, false, "2019.01", true},
      {nlohmann::json{{"enabled", true}, {"userPrompted", true}, {"versionNumber", "2020.03"}},
       true, true, "2020.03", false},
      {nlohmann::json("{\"enabled\": true, \"versionNumber\": \"2020.03\", \"extra\": 1}"), true,
       false, "2020.03", false},
      {nlohmann::json(42), false, false, "2020.03", false},
      {nlohmann::json(), false, false, "2020.03", false},
  };
  for (const Case& c : cases) {
    // A new store for each case starts the write count at zero. It must be in place before
    // start(), which hands settings_ to the backend endpoint.
    settings_ = std::make_shared<test::memory_settings>();
    // A null row leaves the key out altogether, so the read finds no entry instead of a JSON null.
    if (!c.stored.is_null()) settings_->put("crash_reporting", c.stored);
    start(true);
    const Status status = get_status();
    EXPECT_EQ(status.enabled(), c.enabled) << c.stored;
    EXPECT_EQ(status.user_prompted(), c.prompted) << c.stored;
    EXPECT_EQ(status.version_number(), c.version) << c.stored;
    // Reading must not store anything unless the consent was outdated, hence exactly one write or
    // none.
    EXPECT_EQ(settings_->writes(), c.written_back ? 1 : 0) << c.stored;
    if (c.written_back) {
      EXPECT_EQ(settings_->get("crash_reporting")["versionNumber"], c.version);
    }
    // The front follows the stored consent.
    EXPECT_TRUE(eventually([&] { return running() == c.enabled; })) << c.stored;
    // The pushed status may still be on its way to the updater; the router does not wait for it.
    std::this_thread::sleep_for(300ms);
    router_.reset();
    sentry::destroy();
  }
}

TEST_F(EndpointTest, SettingTheStatusStoresItUnderTheCurrentVersion) {
  start(true);
  // The version a client sends is ignored: 1999.1 goes in, and both the served status and the
  // stored document say 2020.03.
  const Status on = status_of(true, "1999.1");
  EXPECT_EQ(send(message(Message::SET, "/crash_reporting/status", &on, "hub-client"))->result_code(),
            Result::SUCCESS);
  EXPECT_EQ(get_status().version_number(), "2020.03");
  EXPECT_TRUE(get_status().enabled());
  EXPECT_EQ(settings_->get("crash_reporting")["versionNumber"], "2020.03");
  // The answer to the SET does not wait for the front to follow, so the running state is polled.
  EXPECT_TRUE(eventually([&] { return running(); }));

  const Status off = status_of(false);
  send(message(Message::SET, "/crash_reporting/status", &off));
  EXPECT_TRUE(eventually([&] { return !running(); }));
  EXPECT_FALSE(settings_->get("crash_reporting")["enabled"].get<bool>());

  // The identity is served as the front has it.
  UserInfo user;
  ASSERT_TRUE(send(message(Message::GET, "/crash_reporting/user_info"))->unpack(user));
  // Protobuf messages have no equality operator, so the serialized bytes are compared.
  EXPECT_EQ(user.SerializeAsString(), sentry::get_user_info().SerializeAsString());
}

TEST_F(EndpointTest, AReportSessionSendsTheFeedbackOnceWithoutChangingConsent) {
  mkdir((root_ / "state").c_str(), 0755);
  // The file a session offers for the report; the session lists a copy of it under the temporary
  // folder, not this path.
  crashkit::test::WriteBytes(root_ / "state/current.json", "{}");
  start(true);
  auto manual = [&](ManualEvent::Action action, const std::string& text) {
    ManualEvent event;
    event.set_action(action);
    event.set_message(text);
    event.add_attachments("/etc/passwd");  // what the client names is never attached
    return send(message(Message::SET, "/crash_reporting/manual_event", &event));
  };

  // Only a GET opens a session, so a SEND before it finds none.
  EXPECT_EQ(manual(ManualEvent::SEND, "early")->result_code(), Result::NOT_READY);
  const std::shared_ptr<router::request> opened =
      send(message(Message::GET, "/crash_reporting/manual_event"));
  ManualEvent session;
  ASSERT_TRUE(opened->unpack(session));
  ASSERT_EQ(session.attachments_size(), 1);
  EXPECT_EQ(session.attachments(0), temp_ + "/vexo_error_report/current.json");
  const std::shared_ptr<router::request> second =
      send(message(Message::GET, "/crash_reporting/manual_event"));
  EXPECT_EQ(second->result_code(), Result::NOT_READY);
  EXPECT_EQ(second->result_what(), "Another manual event session is still ongoing");
  // A read never switches reporting on.
  EXPECT_FALSE(get_status().enabled());
  EXPECT_FALSE(running());

  struct Case {
    ManualEvent::Action action;
    std::string text;
    int code;
    const char* what;
  };
  // None of these refusals closes the session: the valid SEND after the loop still succeeds in it.
  const Case refused[] = {
      {ManualEvent::SEND, "", Result::INVALID_ARG, "Feedback message is empty, not sending."},
      {ManualEvent::SEND, std::string(513, 'x'), Result::INVALID_ARG,
       "Feedback message is too long, not sending."},
      {ManualEvent::INVALID, "x", Result::INVALID_ARG,
       "Wrong payload format: unknown or invalid action."},
  };
  for (const Case& c : refused) {
    const std::shared_ptr<router::request> answer = manual(c.action, c.text);
    EXPECT_EQ(answer->result_code(), c.code) << c.what;
    EXPECT_EQ(answer->result_what(), c.what);
  }
  // The longest text accepted, one character below the refused 513. The limit applies to the
  // user's text alone; with the 15 characters of the prefix the delivered message has 527.
  const std::string longest(512, 'y');
  EXPECT_EQ(manual(ManualEvent::SEND, longest)->result_code(), Result::SUCCESS);
  // The successful SEND closed the session, so a repeat is refused and cannot deliver a second
  // report.
  EXPECT_EQ(manual(ManualEvent::SEND, "twice")->result_code(), Result::NOT_READY);

  ASSERT_TRUE(server_.wait_for_delivered(1));
  // The wait above ends at the first delivery; this pause gives a duplicate time to show up before
  // the count is checked.
  std::this_thread::sleep_for(300ms);
  const std::vector<value> delivered = server_.delivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(test::event_of(delivered[0])["message"]["formatted"], "User Feedback: " + longest);
  std::vector<std::string> attached;
  for (const value& item : delivered[0]["envelope"]["items"]) {
    if (item["header"]["type"] == "attachment") attached.push_back(item["header"]["filename"]);
  }
  // Just the session's own file arrives, although each manual event also named /etc/passwd.
  EXPECT_EQ(attached, std::vector<std::string>{"current.json"});
  // The report went out with consent still off, and sending it did not leave the front running.
  EXPECT_FALSE(running());

  // A closed session reopens; a cancelled one sends nothing.
  ASSERT_TRUE(send(message(Message::GET, "/crash_reporting/manual_event"))->succeeded());
  EXPECT_EQ(manual(ManualEvent::CANCEL, "")->result_code(), Result::SUCCESS);
  std::this_thread::sleep_for(300ms);
  // Still the one request from the feedback above; the pause gives a wrongly sent cancellation
  // time to arrive.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(EndpointTest, AStatusAnsweredAfterTheUsersChoiceDoesNotUndoIt) {
  make_front();
  router_ = std::make_unique<router::test::router_scope>();
  // The consent keeper holds the start-up status request until the user has opted in.
  std::promise<std::shared_ptr<router::request>> asked;
  auto hold = [&](const std::shared_ptr<router::request>& r) {
    asked.set_value(r);
    // Leaves the request open after the handler returns; the test completes it later from its own
    // thread.
    return r->pending_detached();
  };
  auto keeper = std::make_shared<router::test::test_endpoint>(
      "keeper", [&](router::test::test_endpoint& e) {
        e.register_get("/crash_reporting/status", hold, nullptr);
      });
  router::router::register_endpoint(updater::create_endpoint(nullptr, services()));
  router::router::register_endpoint(keeper);
  (*router_)->start();
  std::future<std::shared_ptr<router::request>> held = asked.get_future();
  // The request must be out before the user opts in. Asked afterwards, it would already count that
  // choice, and its answer would not be stale.
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);

  const Status on = status_of(true);
  ASSERT_EQ(send(message(Message::SET, "/crash_reporting/updater/status", &on))->result_code(),
            Result::SUCCESS);
  ASSERT_TRUE(eventually([&] { return running(); }));
  // This answer belongs to a request made before any consent change, and one has been made since,
  // so its "off" must lose to the user's "on".
  held.get()->complete(status_of(false));
  // Reporting is already on, so polling would pass at once; the pause lets the late answer take
  // effect first if it wrongly could.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(running());
}

TEST_F(EndpointTest, CrashRoutesExistOnlyWithTheFeature) {
  struct Case {
    bool feature;
    int code;
  };
  for (const Case& c : {Case{false, Result::NO_SUCH_PATH}, Case{true, Result::SUCCESS}}) {
    // Set before start(), because the routes are chosen while the endpoints register; each round
    // therefore needs a new router.
    features_.set("crash_route_enabled", c.feature);
    start(true);
    for (const char* path : {"/crash_reporting/crash", "/crash_reporting/deadlock",
                             "/crash_reporting/updater/crash"}) {
      EXPECT_EQ(send(message(Message::SET, path))->result_code(), c.code) << path;
    }
    std::this_thread::sleep_for(300ms);
    router_.reset();
    sentry::destroy();
  }
}

}  // namespace
}  // namespace vexo::crash_reporting
