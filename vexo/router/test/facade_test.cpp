// The process-wide helpers: the messages they build, what they answer, and what they do
// without a router.

#include <gtest/gtest.h>

#include "router_fixture.h"

namespace vexo::router::test {
namespace {

// Sends requests through the process-wide router helpers and checks what the handler and the
// callers get back. With a router, one handler collects the requests of four verbs, while
// callbacks and futures collect the answers. Without one, the callback has run and the future is
// resolved by the time the helper returns, so the second test waits for nothing. Both tests depend
// on the current router: the first makes its own through the scope, the second requires that there
// be none.
TEST(RouterHelpers, BuildMessagesWithTheirVerbAndPackedPayload) {
  router_scope scope;
  collector seen;
  router::register_endpoint(std::make_shared<test_endpoint>("echo", [&seen](test_endpoint& e) {
    e.add_handler({Message::GET, Message::SET, Message::REMOVE, Message::BROADCAST}, "/echo",
                  [&seen](const std::shared_ptr<request>& r) {
                    seen.add(r);
                    return r->complete_success();
                  }, nullptr);
  }));
  scope->start();
  const Message payload = make_message(Message::OPTIONS, "/inside");
  collector done;
  router::get("/echo", done.callback());
  router::set("/echo", payload, done.callback());
  router::remove("/echo", payload);
  router::broadcast("/echo", payload);
  ASSERT_TRUE(seen.wait(4));
  // Only get and set were given a callback, so four requests bring two answers here.
  ASSERT_TRUE(done.wait(2));
  // Keyed by verb, so the checks do not depend on arrival order. A verb that had not arrived would
  // yield a null pointer, hence the wait for four first.
  std::map<int, std::shared_ptr<request>> by_verb;
  for (const auto& r : seen.completed()) by_verb[r->message().verb()] = r;
  EXPECT_FALSE(by_verb[Message::GET]->message().has_payload());
  for (int verb : {Message::SET, Message::REMOVE, Message::BROADCAST}) {
    Message unpacked;
    ASSERT_TRUE(by_verb[verb]->unpack(unpacked)) << verb;
    EXPECT_EQ(unpacked.path(), "/inside");
    EXPECT_EQ(by_verb[verb]->message().origin(), "updater");
    EXPECT_FALSE(by_verb[verb]->msg_id().empty());
  }
  for (const auto& r : done.completed()) EXPECT_TRUE(r->succeeded());
  EXPECT_TRUE(router::remove_future("/echo", payload)->get()->succeeded());
  EXPECT_EQ(router::get_future("/unknown")->get()->result_code(), Result::NO_SUCH_PATH);
  scope->stop();
}

TEST(RouterHelpers, WithoutARouterAnswersAreCancelled) {
  ASSERT_EQ(router::current(), nullptr);
  log_recorder recorder;
  std::shared_ptr<request> answered;
  router::get("/any", [&answered](const std::shared_ptr<request>& r) { answered = r; });
  ASSERT_NE(answered, nullptr) << "no callback queue either: answered on this thread";
  EXPECT_EQ(answered->result_code(), Result::CANCELLED);
  EXPECT_EQ(answered->result_what(), "system is shutting down.");
  const auto future = router::set_future("/any");
  ASSERT_TRUE(future->ready());
  EXPECT_EQ(future->get()->result_code(), Result::CANCELLED);
  router::broadcast("/any");  // nothing to answer
  EXPECT_EQ(router::create_message_queue("none"), nullptr);
}

}  // namespace
}  // namespace vexo::router::test
