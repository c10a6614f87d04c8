// Report sessions end ten seconds after they close; these cases wait for it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "endpoint_fixture.h"

namespace vexo::crash_reporting {
namespace {

using namespace std::chrono_literals;
using test::EndpointTest;
using test::ManualEvent;
using test::message;
using test::Message;
using test::Result;

class SessionEndTest : public EndpointTest {
 protected:
  int close_session(ManualEvent::Action action) {
    ManualEvent event;
    event.set_action(action);
    event.set_message("feedback");
    return send(message(Message::SET, "/crash_reporting/manual_event", &event))->result_code();
  }
  int open_session() {
    return send(message(Message::GET, "/crash_reporting/manual_event"))->result_code();
  }
};

TEST_F(SessionEndTest, TheEndOfASessionConfirmsTheStoredConsentTenSecondsLater) {
  settings_->put("crash_reporting", nlohmann::json{{"enabled", true}, {"versionNumber", "2020.03"}});
  start(true);
  ASSERT_TRUE(test::eventually([&] { return running(); }));
  ASSERT_EQ(open_session(), Result::SUCCESS);
  const auto closing = std::chrono::steady_clock::now();
  ASSERT_EQ(close_session(ManualEvent::SEND), Result::SUCCESS);
  // The consent keeper's host goes away: reporting stops.
  send(message(Message::BROADCAST, "/lifecycle/backend_shutdown"));
  ASSERT_TRUE(test::eventually([&] { return !running(); }));

  std::this_thread::sleep_for(7s);
  EXPECT_FALSE(running());
  // The session's end puts the stored consent back in force, not before ten seconds.
  EXPECT_TRUE(test::eventually([&] { return running(); }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - closing, 10s);
  EXPECT_TRUE(get_status().enabled());
  EXPECT_EQ(open_session(), Result::SUCCESS);
}

}  // namespace
}  // namespace vexo::crash_reporting
