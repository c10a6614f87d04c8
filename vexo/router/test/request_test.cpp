// Requests: the handler statuses, message ids, completing exactly once with the texts and log
// lines that go with it, payloads, and where completion callbacks run.

#include <gtest/gtest.h>

#include <thread>

#include "request_impl.h"
#include "router_fixture.h"

namespace vexo::router::test {
namespace {

using util::logging::error;
using util::logging::info;
using util::logging::warning;

// Makes requests by hand, completes them and reads back status, result, log lines and payload.
// Most tests need no router: completion takes effect in the calling thread, and a log_recorder
// catches what it logs. Tests about the callback queue or forwarding first build a router_scope,
// because those paths depend on the process-wide router. Callbacks then run on another thread, so
// these tests wait on a collector before they look at results. Log texts are compared whole, down
// to the final newline.
TEST(RequestStatus, HasItsFixedNumbers) {
  EXPECT_EQ(static_cast<std::int32_t>(request::status::done), 42);
  EXPECT_EQ(static_cast<std::int32_t>(request::status::pending), 0x1E60);
  EXPECT_EQ(static_cast<std::int32_t>(request::status::pending_detached), 0x2ACE);
}

TEST(Request, MessageWithoutIdGetsAVersionFourUuidAndAnIdIsKept) {
  const auto fresh = make_request(make_message(Message::GET, "/a"), nullptr);
  // The text form itself is the UUID helper's to test.
  ASSERT_EQ(fresh->msg_id().size(), 36u);
  // In the 8-4-4-4-12 text form the version digit opens the third group, at index 8 + 1 + 4 + 1 =
  // 14.
  EXPECT_EQ(fresh->msg_id()[14], '4') << fresh->msg_id();
  Message named = make_message(Message::GET, "/a");
  named.set_msg_id("17");
  // A given id is taken as it stands; "17" shows that it need not look like a UUID.
  EXPECT_EQ(make_request(named, nullptr)->msg_id(), "17");
  EXPECT_NE(make_request(make_message(Message::GET, "/a"), nullptr)->msg_id(), fresh->msg_id());
}

TEST(Request, LifeCycleFormIsASetWithoutPayload) {
  const auto life = make_request("start:router", nullptr, nullptr);
  EXPECT_EQ(life->message().verb(), Message::SET);
  EXPECT_EQ(life->path(), "start:router");
  EXPECT_FALSE(life->message().has_payload());
  // Token 0 is also what register_handler returns when it adds no route, so this request belongs
  // to no registered route.
  EXPECT_EQ(life->token(), 0u);
  EXPECT_FALSE(life->handler());
}

TEST(Request, ToStringNamesVerbAndPath) {
  struct to_string_case {
    int verb;
    const char* path;
    const char* expected;
  };
  // Verbs are kept as int so that the table can hold 9, which the enum does not name. Its name
  // comes out empty but the space stays, giving "[ /p]".
  const to_string_case cases[] = {
      {Message::GET, "/routes", "[GET /routes]"},
      {Message::SET, "/updates/check_now", "[SET /updates/check_now]"},
      {Message::BROADCAST, "/x", "[BROADCAST /x]"},
      {9, "/p", "[ /p]"},  // a verb without a name
  };
  for (const to_string_case& c : cases) {
    Message message;
    message.set_verb(static_cast<Message::Verb>(c.verb));
    message.set_path(c.path);
    EXPECT_EQ(make_request(message, nullptr)->to_string(), c.expected);
  }
}

TEST(Request, VerbQuestions) {
  struct verb_case {
    Message::Verb verb;
    bool get, set, remove, subscribe, broadcast;
  };
  // At most one answer is true in a row, which catches a question that matches two verbs; OPTIONS
  // has no question of its own and answers false to all five.
  const verb_case cases[] = {
      {Message::GET, true, false, false, false, false},     {Message::SET, false, true, false, false, false},
      {Message::REMOVE, false, false, true, false, false},  {Message::SUBSCRIBE, false, false, false, true, false},
      {Message::BROADCAST, false, false, false, false, true}, {Message::OPTIONS, false, false, false, false, false},
  };
  for (const verb_case& c : cases) {
    const auto r = make_request(make_message(c.verb, "/v"), nullptr);
    EXPECT_EQ(r->is_get(), c.get) << c.verb;
    EXPECT_EQ(r->is_set(), c.set) << c.verb;
    EXPECT_EQ(r->is_remove(), c.remove) << c.verb;
    EXPECT_EQ(r->is_subscribe(), c.subscribe) << c.verb;
    EXPECT_EQ(r->is_broadcast(), c.broadcast) << c.verb;
  }
}

// Each case completes a fresh request once or twice and checks what it ends with and logs.
TEST(Request, CompletingOnceAndAgain) {
  // The completions are applied in order; the fields after them describe the request once the last
  // has been made. The logged lines are the complete list, so an unexpected extra line fails the
  // case too.
  struct completion_case {
    const char* name;
    Message::Verb verb;
    std::vector<std::pair<std::int32_t, std::string>> completions;
    std::int32_t code;
    std::string what;
    bool completed;
    std::vector<recording_sink::line> logged;
  };
  // Failure codes are logged as unsigned 32-bit hex: -8 appears as fffffff8 and -4 as fffffffc. An
  // open request already reports INVALID, as the refused case shows, so that code cannot mark a
  // completed one.
  const std::vector<completion_case> cases = {
      {"success logs nothing", Message::GET, {{Result::SUCCESS, ""}}, Result::SUCCESS, "", true, {}},
      {"a failure is logged with its code in hex",
       Message::GET,
       {{Result::FAULTED, "boom"}},
       Result::FAULTED,
       "boom",
       true,
       {{warning, "Request ([GET /c]) failed with fffffff8: boom\n"}}},
      {"INVALID is refused and the request stays open",
       Message::GET,
       {{Result::INVALID, "no"}},
       Result::INVALID,
       "",
       false,
       {{error, "Request ([GET /c]): Cannot complete with code INVALID!\n"}}},
      {"a second completion is refused with a warning",
       Message::GET,
       {{Result::SUCCESS, ""}, {Result::FAULTED, "late"}},
       Result::SUCCESS,
       "",
       true,
       {{warning, "Request ([GET /c]) has completed already (code 0x00000001). Do NOT call complete_* on it again!\n"}}},
      {"a second completion of a broadcast is silent",
       Message::BROADCAST,
       {{Result::SUCCESS, ""}, {Result::SUCCESS, ""}},
       Result::SUCCESS,
       "",
       true,
       {}},
      {"a late cancellation is silent",
       Message::GET,
       {{Result::SUCCESS, ""}, {Result::CANCELLED, "x"}},
       Result::SUCCESS,
       "",
       true,
       {}},
      {"the handler's completion after a cancellation is ignored",
       Message::GET,
       {{Result::CANCELLED, "endpoint was unregistered."}, {Result::SUCCESS, ""}},
       Result::CANCELLED,
       "endpoint was unregistered.",
       true,
       {{warning, "Request ([GET /c]) failed with fffffffc: endpoint was unregistered.\n"},
        {info, "Router::completing cancelled request: [GET /c]\n"}}},
  };
  for (const completion_case& c : cases) {
    // A recorder per case keeps the lines of one case out of the next one's count.
    log_recorder recorder;
    const auto r = make_request(make_message(c.verb, "/c"), nullptr);
    // A refused or repeated completion also returns done, so the return value does not tell
    // whether it took effect; the checks below read that from the request.
    for (const auto& [code, text] : c.completions) EXPECT_EQ(r->complete(code, text), request::status::done) << c.name;
    EXPECT_EQ(r->result_code(), c.code) << c.name;
    EXPECT_EQ(r->result_what(), c.what) << c.name;
    EXPECT_EQ(r->is_completed(), c.completed) << c.name;
    EXPECT_EQ(r->succeeded(), c.code == Result::SUCCESS) << c.name;
    const auto lines = recorder->lines();
    // This must be an ASSERT: the loop indexes both vectors with the same i and would read past
    // the shorter one.
    ASSERT_EQ(lines.size(), c.logged.size()) << c.name;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].type, c.logged[i].type) << c.name;
      EXPECT_EQ(lines[i].text, c.logged[i].text) << c.name;
    }
  }
}

TEST(Request, ReplyPayloadGoesWithTheFirstCompletionOnly) {
  const auto r = make_request(make_message(Message::GET, "/p"), nullptr);
  // The payload has a path of its own, so reading "/inside" rather than "/p" shows that the reply
  // was unpacked and not the request.
  Message reply_body = make_message(Message::SET, "/inside");
  EXPECT_EQ(r->complete(reply_body), request::status::done);
  EXPECT_TRUE(r->succeeded());
  Message unpacked;
  ASSERT_TRUE(r->unpack(unpacked));
  EXPECT_EQ(unpacked.path(), "/inside");

  // The late payload has another type on purpose: had it replaced the first, unpacking into a
  // Message would fail below.
  protocol::Routes other;
  other.add_route()->set_path("/late");
  r->complete(other);
  EXPECT_TRUE(r->unpack(unpacked)) << "the first payload stays";
}

TEST(Request, UnpackRefusesFailedRequestsAndOtherTypes) {
  const auto r = make_request(make_message(Message::GET, "/p"), nullptr);
  protocol::Routes routes;
  // This completion succeeds, so only the type can be the reason for the refusals that follow.
  r->complete(make_message(Message::GET, "/x"));
  EXPECT_FALSE(r->unpack(routes)) << "another type";
  try {
    r->unpack_or_throw(routes);
    FAIL();
  } catch (const request_unpack_exception& e) {
    EXPECT_STREQ(e.what(), "Wrong payload format!");
  }

  Message carrying = make_message(Message::GET, "/p");
  carrying.mutable_payload()->PackFrom(make_message(Message::GET, "/inner"));
  const auto failed = make_request(carrying, nullptr);
  Message inner;
  EXPECT_TRUE(failed->unpack(inner)) << "an open request reads its payload";
  failed->complete(Result::NO_SUCH_PATH, "gone");
  EXPECT_FALSE(failed->unpack(inner)) << "a failed one does not, even when it would parse";
  try {
    // The type matches here, and the text speaks of the status, not the format: the result is what
    // decides for a failed request.
    failed->unpack_or_throw(inner);
    FAIL();
  } catch (const request_unpack_exception& e) {
    EXPECT_STREQ(e.what(), "Request status is not OK!");
  }
}

TEST(Request, CompleteFromCopiesResultAndPayload) {
  Message reply = make_message(Message::GET, "/r");
  reply.mutable_result()->set_code(Result::NOT_FOUND);
  reply.mutable_result()->set_what("none here");
  reply.mutable_payload()->PackFrom(make_message(Message::GET, "/body"));
  const auto from_message = make_request(make_message(Message::GET, "/a"), nullptr);
  from_message->complete_from(reply);
  EXPECT_EQ(from_message->result_code(), Result::NOT_FOUND);
  EXPECT_EQ(from_message->result_what(), "none here");
  EXPECT_EQ(from_message->payload().type_url(), reply.payload().type_url());

  const auto from_request = make_request(make_message(Message::GET, "/b"), nullptr);
  // The source is itself a copy of reply, so comparing with reply below covers both hops, and both
  // overloads.
  from_request->complete_from(from_message);
  EXPECT_EQ(from_request->result_code(), Result::NOT_FOUND);
  EXPECT_EQ(from_request->payload().value(), reply.payload().value());

  const auto without_result = make_request(make_message(Message::GET, "/c"), nullptr);
  without_result->complete_from(make_message(Message::GET, "/no-result"));
  EXPECT_FALSE(without_result->is_completed()) << "a reply without result leaves the request open";
  EXPECT_FALSE(without_result->message().has_payload());
}

TEST(Request, PendingOnACompletedRequestReturnsPendingWithoutWatching) {
  const auto r = make_request(make_message(Message::GET, "/w"), nullptr);
  r->complete_success();
  // A handler may see its request completed before it returns, for instance by a fast helper
  // thread. The status must still come back as asked for and not turn into done.
  EXPECT_EQ(r->pending(), request::status::pending);
  EXPECT_EQ(r->pending_detached(), request::status::pending_detached);
}

TEST(Request, CompletionCallbackRunsOnceOnTheCallbackQueue) {
  router_scope scope;
  collector done;
  const auto r = make_request(make_message(Message::GET, "/cb"), done.callback());
  r->complete_success();
  r->complete_success();
  ASSERT_TRUE(done.wait(1));
  // wait (1) returns with the first callback; the pause gives a wrong second one time to arrive
  // before the size is checked.
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done.completed()[0], r);
  EXPECT_NE(done.threads()[0], std::this_thread::get_id());
}

TEST(Request, CallbackThatCannotUnpackIsNotedAndProcessingGoesOn) {
  router_scope scope;
  collector after;
  // The request ends as FAULTED, so unpack_or_throw throws out of the callback. The queue has to
  // catch that, since an exception leaving a thread's function ends the process.
  const auto r = make_request(make_message(Message::GET, "/cb"), [](const std::shared_ptr<request>& done) {
    protocol::Routes routes;
    done->unpack_or_throw(routes);
  });
  r->complete(Result::FAULTED, "x");
  // This second callback is the proof that the queue still works after the exception.
  make_request(make_message(Message::GET, "/next"), after.callback())->complete_success();
  ASSERT_TRUE(after.wait(1));
  EXPECT_TRUE(eventually([&] {
    return scope.recorder->contains(warning, "Callback failed to unpack payload: Request status is not OK!. Continuing processing...\n");
  }));
}

TEST(Request, CompletionWithoutAnyCallbackQueueRunsTheCallbackOnTheCompletingThread) {
  // A router left over from an earlier test would supply a callback queue and make the rest
  // meaningless.
  ASSERT_EQ(router::current(), nullptr);
  log_recorder recorder;
  // Needs no lock, because the callback is expected to run inside complete_success (). A default
  // id stands for no thread, so a callback that never ran fails the comparison too.
  std::thread::id ran_on;
  const auto r = make_request(make_message(Message::GET, "/q"),
                              [&ran_on](const std::shared_ptr<request>&) { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(r->complete_success(), request::status::done);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(recorder->contains(warning, "no callback queue for [GET /q]: its completion runs on the completing thread\n"));
  recorder->clear();
  make_request(make_message(Message::GET, "/q"), nullptr)->complete_success();
  EXPECT_TRUE(recorder->lines().empty()) << "a request without callback needs no queue";
}

TEST(Request, ForwardSendsTheVerbAndOwnPayloadAndTakesTheAnswer) {
  router_scope scope;
  Message seen;
  auto target = std::make_shared<test_endpoint>("target", [&seen](test_endpoint& e) {
    e.register_set("/target", [&seen](const std::shared_ptr<request>& r) {
      // Copied before the request completes, so seen is filled by the time the answer has
      // travelled back to the test.
      seen = r->message();
      return r->complete(Result::NOT_FOUND, "forwarded answer");
    }, nullptr);
  });
  auto front = std::make_shared<test_endpoint>("front", [](test_endpoint& e) {
    e.register_set("/front", [](const std::shared_ptr<request>& r) { return r->forward_detached("/target", nullptr); }, nullptr);
  });
  router::register_endpoint(target);
  router::register_endpoint(front);
  scope->start();

  collector done;
  // The payload is a GET message while the request is a SET, so the verb checked below can only
  // come from the request.
  router::set("/front", make_message(Message::GET, "/payload"), done.callback());
  ASSERT_TRUE(done.wait(1));
  const auto answered = done.completed()[0];
  EXPECT_EQ(answered->result_code(), Result::NOT_FOUND);
  EXPECT_EQ(answered->result_what(), "forwarded answer");
  EXPECT_EQ(seen.verb(), Message::SET);
  // "updater" is the default name of router_scope's router, which stamps the forwarded message as
  // its own.
  EXPECT_EQ(seen.origin(), "updater");
  Message payload;
  ASSERT_TRUE(seen.payload().UnpackTo(&payload));
  EXPECT_EQ(payload.path(), "/payload");
  EXPECT_TRUE(scope.recorder->contains(info, "forwarding completing self:[SET /front] with [SET /target]\n"));
  // The handler writes to seen, which is destroyed before scope, so the router is stopped while
  // seen still exists.
  scope->stop();
}

}  // namespace
}  // namespace vexo::router::test
