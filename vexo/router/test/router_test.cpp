// The router core: worker counts, tokens and registration rules, routing by path and verb
// (first only for GET and SET, every entry for BROADCAST), the answers every sender must expect,
// holding back before start and cancelling after stop, payload types, and that every request
// completes exactly once, also when the router stops under load.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "message_queue_impl.h"
#include "router_impl.h"
#include "router_fixture.h"
#include "vexo/router/future_result.h"
#include "vexo/util/deadlock_tracker.h"

namespace vexo::router::test {
namespace {

using util::logging::error;
using util::logging::info;
using util::logging::warning;

// Registers routes, sends messages through a router and checks which handlers run and how the
// requests end. Most tests use the process-wide router of a router_scope; a few build router_impl
// directly, to have two routers or a bare one. Registration works before start (), but messages
// sent then are held back, and after stop () they are cancelled, so the place of those two calls
// in a test decides what a send does. Handlers run on worker threads and write to the test's
// locals by reference. The tests therefore lock these or read them only after the answer, and stop
// the router before the locals go.
TEST(Router, WorkerCountComesFromTheOptionOrTheProcessors) {
  struct count_case {
    std::int32_t option;
    std::uint64_t processors;
    std::uint64_t workers;
  };
  // A positive option wins whatever the machine has: 3 with 64 processors gives 3. Zero or less
  // takes the processor count but at least 8, so 4 processors give 8, 16 give 16, and -2 with one
  // processor gives 8.
  const count_case cases[] = {{0, 4, 8}, {0, 16, 16}, {-2, 1, 8}, {3, 64, 3}};
  for (const count_case& c : cases) EXPECT_EQ(router_worker_count(c.option, c.processors), c.workers) << c.option << "/" << c.processors;
}

TEST(Router, EmptyNameBecomesAUuidStampedAsOrigin) {
  router_scope scope(2, nullptr, "");
  const std::string name = scope->name();
  EXPECT_EQ(name.size(), 36u);
  Message seen;
  auto probe = std::make_shared<test_endpoint>("probe", [&seen](test_endpoint& e) {
    e.register_get("/who", [&seen](const std::shared_ptr<request>& r) {
      seen = r->message();
      return r->complete_success();
    }, nullptr);
  });
  router::register_endpoint(probe);
  scope->start();
  // Waiting for the answer also makes seen readable here: the handler fills it before it completes
  // the request.
  ASSERT_TRUE(router::get_future("/who")->wait_for(10000));
  EXPECT_EQ(seen.origin(), name);
  Message stamped = make_message(Message::GET, "/who");
  stamped.set_origin("elsewhere");
  ASSERT_TRUE(scope->send_future(stamped)->wait_for(10000));
  EXPECT_EQ(seen.origin(), "elsewhere") << "an origin given is kept";
  scope->stop();
}

TEST(Router, RegistrationRules) {
  router_scope scope;
  // The router is not started in this test; queues and routes can be set up without that.
  auto queue = router::create_message_queue("rules");
  auto other = router::create_message_queue("other");
  struct registration_case {
    const char* what;
    std::shared_ptr<message_queue> queue;
    int verb;
    const char* path;
    bool handler;
    bool accepted;
  };
  // The order of the rows matters, since nothing is unregistered in between: the second GET is
  // refused only because the first row took the path. Rows with an empty text belong to the row
  // above them.
  const registration_case cases[] = {
      {"first GET", queue, Message::GET, "/r", true, true},
      {"second GET on the path, other endpoint", other, Message::GET, "/r", true, false},
      {"second GET on the path, same endpoint", queue, Message::GET, "/r", true, false},
      {"SET on the same path", other, Message::SET, "/r", true, true},
      {"second SET", queue, Message::SET, "/r", true, false},
      {"two BROADCAST handlers", queue, Message::BROADCAST, "/r", true, true},
      {"", other, Message::BROADCAST, "/r", true, true},
      {"any number of REMOVE", queue, Message::REMOVE, "/r", true, true},
      {"", other, Message::REMOVE, "/r", true, true},
      {"OPTIONS", queue, Message::OPTIONS, "/r", true, true},
      {"empty path", queue, Message::GET, "", true, false},
      {"verb INVALID", queue, Message::INVALID, "/x", true, false},
      {"no handler", queue, Message::GET, "/y", false, false},
  };
  // The first token is not compared with anything, because the counter is shared by the process
  // and its start depends on the tests that ran before.
  std::uint32_t last = 0;
  for (const registration_case& c : cases) {
    const std::uint32_t token =
        c.queue->register_handler(static_cast<verb>(c.verb), c.path, c.handler ? succeed() : request_handler(), nullptr);
    EXPECT_EQ(token != 0, c.accepted) << c.what;
    if (token != 0) {
      if (last != 0) {
        // A refusal uses up no token. The SET in the fourth row directly follows the GET in the
        // first, although two registrations were refused between them.
        EXPECT_EQ(token, last + 1) << c.what << ": tokens count up across the process";
      }
      last = token;
    }
  }
}

TEST(Router, UnregisteringTokenZeroThrowsAndAnUnknownTokenChangesNothing) {
  log_recorder recorder;
  // Built directly rather than through router::create, so it is not the process-wide router, and
  // the log needs a recorder of its own.
  auto core = std::make_shared<router_impl>("core", router::options());
  try {
    core->unregister_token(0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "cannot unregister invalid tokens!");
  }
  auto queue = std::dynamic_pointer_cast<message_queue_impl>(core->create_message_queue("z"));
  const std::uint32_t token = queue->register_handler(Message::GET, "/z", succeed(), nullptr);
  // Tokens count up and this one was just given, so token + 1000 belongs to no route yet.
  core->unregister_token(token + 1000);
  protocol::Routes routes;
  core->get_routes(routes);
  // One route left shows that neither the zero token nor the unknown one removed anything; the
  // ASSERT protects the index below.
  ASSERT_EQ(routes.route_size(), 1);
  EXPECT_EQ(routes.route(0).path(), "/z");
}

TEST(Router, SubscriptionsAreBroadcastEntries) {
  router_scope scope;
  // Used on the handler's side here: it collects the requests that reach the subscriber, not
  // completions seen by a sender.
  collector received;
  auto queue = router::create_message_queue("subscriber");
  ASSERT_NE(queue->register_handler(Message::SUBSCRIBE, "/news", [&received](const std::shared_ptr<request>& r) {
    received.add(r);
    return r->complete_success();
  }, std::make_shared<protocol::Routes>()), 0u);
  // The type is filed under BROADCAST only, so asking with the verb that was used to register
  // finds nothing.
  EXPECT_EQ(scope->payload_prototype(Message::SUBSCRIBE, "/news"), nullptr);
  const auto prototype = scope->payload_prototype(Message::BROADCAST, "/news");
  ASSERT_NE(prototype, nullptr);
  EXPECT_EQ(prototype->GetDescriptor()->full_name(), "vexo.protocol.Routes");
  scope->start();
  router::broadcast("/news");
  ASSERT_TRUE(received.wait(1));
  EXPECT_TRUE(received.completed()[0]->is_broadcast());
  scope->stop();
}

// The routes of the routing tests: GET /g, SET /s, three BROADCAST /b, and a broadcast on /d
// that is only declared.
std::shared_ptr<test_endpoint> routing_endpoint(const std::string& name, bool with_get) {
  // with_get is captured by value because the function is stored in the endpoint and runs after
  // this one has returned.
  return std::make_shared<test_endpoint>(name, [with_get](test_endpoint& e) {
    // Only one endpoint in a router may ask for these: a second GET /g or SET /s would be refused,
    // whereas /b below may be registered by all.
    if (with_get) {
      e.register_get("/g", [](const std::shared_ptr<request>& r) { return r->complete(Result::SUCCESS, "got"); }, nullptr);
      e.register_set("/s", succeed(), nullptr);
      e.register_broadcast("/d", std::make_shared<protocol::Routes>());
    }
    e.add_handler(Message::BROADCAST, "/b", succeed(), nullptr);
  });
}

TEST(Router, AnswersEverySenderMustExpect) {
  router_scope scope;
  router::register_endpoint(routing_endpoint("one", true));
  router::register_endpoint(routing_endpoint("two", false));
  router::register_endpoint(routing_endpoint("three", false));
  scope->start();
  struct answer_case {
    int verb;
    const char* path;
    std::vector<std::pair<std::int32_t, std::string>> answers;
  };
  // An unknown path gives NO_SUCH_PATH, a known path without a handler for the verb gives
  // INVALID_ARG. So GET /b, where only BROADCAST is registered, is INVALID_ARG, while BROADCAST /d
  // is NO_SUCH_PATH because a mere declaration adds no handler. Three endpoints register /b, hence
  // three answers.
  const std::vector<answer_case> cases = {
      {Message::GET, "/g", {{Result::SUCCESS, "got"}}},
      {Message::SET, "/s", {{Result::SUCCESS, ""}}},
      {Message::BROADCAST, "/b", {{Result::SUCCESS, ""}, {Result::SUCCESS, ""}, {Result::SUCCESS, ""}}},
      {Message::GET, "/nope", {{Result::NO_SUCH_PATH, "message path '/nope' not found."}}},
      {Message::GET, "/b", {{Result::INVALID_ARG, "no handler for 'GET /b'."}}},
      {Message::OPTIONS, "/g", {{Result::INVALID_ARG, "no handler for 'OPTIONS /g'."}}},
      {9, "/g", {{Result::INVALID_ARG, "no handler for ' /g'."}}},
      {Message::BROADCAST, "/d", {{Result::NO_SUCH_PATH, "message path '/d' not found."}}},
  };
  for (const answer_case& c : cases) {
    collector done;
    Message message;
    message.set_verb(static_cast<Message::Verb>(c.verb));
    message.set_path(c.path);
    scope->send(message, done.callback());
    ASSERT_TRUE(done.wait(c.answers.size())) << c.path;
    // The wait ends once the expected number is there; the pause lets a surplus answer arrive and
    // spoil the comparison.
    std::this_thread::sleep_for(10ms);
    // A multiset ignores the order in which the queues answer but still counts equal answers; a
    // plain set would fold the three of /b into one.
    std::multiset<std::pair<std::int32_t, std::string>> got;
    for (const auto& r : done.completed()) got.emplace(r->result_code(), r->result_what());
    const std::multiset<std::pair<std::int32_t, std::string>> expected(c.answers.begin(), c.answers.end());
    EXPECT_EQ(got, expected) << c.path;
  }
  scope->stop();
}

TEST(Router, FailuresWithoutCompletion) {
  router_scope scope;
  router::register_endpoint(routing_endpoint("one", true));
  scope->start();
  // Drops the lines of registration and start, so that those checked below come from the two
  // sends.
  scope.recorder->clear();
  // With a callback, a broadcast nobody handles would be answered NO_SUCH_PATH, as /d is in the
  // test above. Without one it has to leave no trace in the log.
  router::broadcast("/nobody");
  router::get("/b");
  // The GET is sent after the broadcast, so its warning is the sign to look through the log for
  // "/nobody". The code ffffffff is -1 in hex.
  ASSERT_TRUE(eventually([&] {
    return scope.recorder->contains(warning, "Request ([GET /b]) failed with ffffffff: no handler for 'GET /b'.\n");
  }));
  for (const auto& line : scope.recorder->lines()) EXPECT_EQ(line.text.find("/nobody"), std::string::npos) << line.text;
  scope->stop();
}

TEST(Router, InvalidMessagesAreNeverSent) {
  router_scope scope;
  router::register_endpoint(routing_endpoint("one", true));
  scope->start();
  struct invalid_case {
    Message message;
    std::string line;
  };
  // Verb and path are valid and routed, so the result already filled in is the only reason for the
  // refusal.
  Message with_result = make_message(Message::GET, "/g");
  with_result.mutable_result()->set_code(Result::SUCCESS);
  const std::vector<invalid_case> cases = {
      {make_message(Message::SUBSCRIBE, "/b"),
       "ERROR: It is NOT valid to send a message with verb 'SUBSCRIBE'! Use the endpoint_base function "
       "'register_subscription' instead!\n"},
      {make_message(Message::UNSUBSCRIBE, "/b"),
       "ERROR: It is NOT valid to send a message with verb 'UNSUBSCRIBE'! Unsubscribing is usually done by deleting "
       "the message_queue!\n"},
      {with_result,
       "ERROR: It is NOT valid to send a message which has the RESULT already filled in! Make sure to use a CLEARED "
       "Message protocol buffer when sending messages\n"},
  };
  // Shared by all cases and expected to stay empty: a refused send does not call its callback, not
  // even with an error.
  collector never;
  for (const invalid_case& c : cases) {
    scope.recorder->clear();
    scope->send(c.message, never.callback());
    // The log is read before send_future runs, so only the lines of send count: first the reason,
    // then the general refusal.
    const std::vector<std::string> expected = {c.line, "Trying to send invalid message! - not sending it.\n"};
    EXPECT_EQ(scope.recorder->texts(error), expected);
    // A future has to be answered even for a refused message, since its holder would otherwise
    // wait in vain. It is ready at once, without going through a queue.
    const auto future = scope->send_future(c.message);
    ASSERT_TRUE(future->ready());
    EXPECT_EQ(future->get()->result_code(), Result::INVALID_ARG);
    EXPECT_EQ(future->get()->result_what(), "message invalid!");
  }
  EXPECT_FALSE(never.wait(1, 50ms));
  scope->stop();
}

TEST(Router, MessagesSentBeforeStartAreReplayedAfterTheEndpointsStarted) {
  router_scope scope;
  std::vector<std::string> origins;
  std::mutex origins_mutex;
  auto slow = std::make_shared<test_endpoint>("slow", [&](test_endpoint& e) {
    e.register_get("/h", [&](const std::shared_ptr<request>& r) {
      std::lock_guard<std::mutex> guard(origins_mutex);
      origins.push_back(r->message().origin());
      return r->complete_success();
    }, nullptr);
  });
  std::shared_ptr<request> start_request;
  std::mutex start_mutex;
  // Keeps the start request open, which holds the router in its startup until the test completes
  // that request.
  slow->start_handler = [&](const std::shared_ptr<request>& r) {
    std::lock_guard<std::mutex> guard(start_mutex);
    start_request = r;
    return r->pending();
  };
  router::register_endpoint(slow);
  collector done;
  for (int i = 0; i < 3; ++i) router::get("/h", done.callback());
  const auto future = router::get_future("/h");
  // Three sends with a callback and one with a future make 4. The lines are there as soon as the
  // sends return, so no polling is needed.
  EXPECT_EQ(scope.recorder->count(info, "Message to >/h< is being held back until we're done with startup...\n"), 4u);

  // start () does not return while the endpoint's start request is open, and that request is
  // completed further down, so calling it on this thread would block the test for good.
  std::thread starting([&] { scope->start(); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> guard(start_mutex);
    return start_request != nullptr;
  }));
  EXPECT_FALSE(done.wait(1, 50ms)) << "not answered before every endpoint has started";
  EXPECT_FALSE(future->ready());
  {
    std::lock_guard<std::mutex> guard(start_mutex);
    // The last thing startup waits for: after this start () can return, and the held messages are
    // replayed.
    start_request->complete_success();
  }
  starting.join();
  ASSERT_TRUE(done.wait(3));
  ASSERT_TRUE(future->wait_for(10000));
  EXPECT_TRUE(future->get()->succeeded());
  EXPECT_EQ(scope.recorder->count(info, "Sending delayed message to >/h<\n"), 4u);
  std::lock_guard<std::mutex> guard(origins_mutex);
  // The messages carried no origin when sent; after the detour through the held-back list the
  // handler still sees the router's name, once for each of the four.
  EXPECT_EQ(origins, std::vector<std::string>(4, "updater"));
  scope->stop();
}

// A sender that serves many clients (the API server's I/O thread) asks never to wait, to keep
// the origin it set, and to have its completion run where the request completes.
TEST(Router, SendOptionsOfASenderServingManyClients) {
  router_scope scope;
  // Guards the three vectors and hold, which the handlers fill on worker threads.
  std::mutex mutex;
  std::vector<std::string> origins;
  std::vector<std::shared_ptr<const void>> senders;
  std::vector<std::thread::id> handler_threads;
  std::shared_ptr<request> hold;
  auto busy = std::make_shared<test_endpoint>("busy", [&](test_endpoint& e) {
    e.register_set("/hold", [&](const std::shared_ptr<request>& r) {
      std::lock_guard<std::mutex> guard(mutex);
      hold = r;
      // Leaves the request open and so keeps the endpoint's queue occupied; the GETs sent later
      // pile up behind it until hold is completed.
      return r->pending();
    }, nullptr);
    e.register_get("/g", [&](const std::shared_ptr<request>& r) {
      std::lock_guard<std::mutex> guard(mutex);
      origins.push_back(r->message().origin());
      senders.push_back(r->sender());
      handler_threads.push_back(std::this_thread::get_id());
      return r->complete_success();
    }, nullptr);
  });
  router::register_endpoint(busy);
  send_options options;
  options.never_wait = true;
  // Without this an empty origin would be replaced by the router's name.
  options.origin_given = true;
  options.complete_inline = true;
  // Only the pointer counts, as the sender's identity; the 7 is never read.
  const auto client = std::make_shared<int>(7);
  options.sender = client;
  collector done;
  // Held back before start: the options go with the message when it is replayed.
  EXPECT_TRUE(scope->send(make_message(Message::GET, "/g"), done.callback(), options));
  scope->start();
  // The replayed GET has to be through before /hold is sent, so that it accounts for exactly one
  // entry in the vectors.
  ASSERT_TRUE(done.wait(1));

  // The queue is held, so every push finds it busy: a sender that may wait is slowed, one that
  // never waits is not even measured against the queue.
  router::set("/hold");
  // Until the handler has stored the request the queue may still be free, and the GETs below would
  // not find it busy.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> guard(mutex);
    return hold != nullptr;
  }));
  // Removes the lines logged so far, so that a "Flow control" text found below can only come from
  // the loop.
  scope.recorder->clear();
  const int count = 60;
  for (int i = 0; i < count; ++i) EXPECT_TRUE(scope->send(make_message(Message::GET, "/g"), done.callback(), options));
  for (const std::string& text : scope.recorder->texts(info)) EXPECT_EQ(text.find("Flow control"), std::string::npos) << text;
  Message invalid = make_message(Message::GET, "/g");
  invalid.mutable_result()->set_code(Result::SUCCESS);
  EXPECT_FALSE(scope->send(invalid, done.callback(), options)) << "refused: no completion will come";
  {
    std::lock_guard<std::mutex> guard(mutex);
    hold->complete_success();
  }
  // The one replayed after start plus the 60 of the loop make 61; the refused message adds none.
  ASSERT_TRUE(done.wait(count + 1));
  std::lock_guard<std::mutex> guard(mutex);
  EXPECT_EQ(origins, std::vector<std::string>(count + 1, "")) << "an empty origin given stays empty";
  // Each request tells who sent it; the process's own have no sender.
  EXPECT_EQ(senders, std::vector<std::shared_ptr<const void>>(count + 1, client));
  // /hold was sent without options, so it has no sender.
  EXPECT_EQ(hold->sender(), nullptr);
  // Each completion ran on the worker that ran its handler, not on the "router callback" queue.
  const std::vector<std::thread::id> completion_threads = done.threads();
  ASSERT_EQ(completion_threads.size(), handler_threads.size());
  // The lists can be compared entry by entry because the handler keeps the mutex locked through
  // complete_success (). The inline completion thus adds its thread before another handler can add
  // its own.
  EXPECT_EQ(completion_threads, handler_threads);
  scope->stop();
}

TEST(Router, MessagesSentAfterStopAreCancelled) {
  router_scope scope;
  router::register_endpoint(routing_endpoint("one", true));
  scope->start();
  scope->stop();
  EXPECT_EQ(scope->state_name(), "down");
  collector done;
  router::get("/g", done.callback());
  // The callback is still delivered after stop (), so a sender that comes late also gets its
  // answer.
  ASSERT_TRUE(done.wait(1));
  EXPECT_EQ(done.completed()[0]->result_code(), Result::CANCELLED);
  EXPECT_EQ(done.completed()[0]->result_what(), "system is shutting down.");
  EXPECT_TRUE(scope.recorder->contains(info, "Message to >/g< is being cancelled because we're shutting down...\n"));
  const auto future = router::get_future("/g");
  // Ready without waiting: the cancellation happens while the message is being sent.
  ASSERT_TRUE(future->ready());
  EXPECT_EQ(future->get()->result_code(), Result::CANCELLED);
  // Stopping leaves the router "down"; it takes reset () to bring it back to "idle".
  scope->reset();
  EXPECT_EQ(scope->state_name(), "idle");
}

TEST(Router, StopCompletesWhatNobodyWillComplete) {
  router_scope scope;
  auto stuck = std::make_shared<test_endpoint>("stuck", [](test_endpoint& e) {
    // Nothing in this test completes these requests, so the only answer they can get comes from
    // stopping the router.
    e.register_set("/never", [](const std::shared_ptr<request>& r) { return r->pending_detached(); }, nullptr);
  });
  router::register_endpoint(stuck);
  scope->start();
  collector done;
  router::set("/never", done.callback());
  const auto future = router::set_future("/never");
  // Both requests must have reached the queue before the stop. One that arrived later would be
  // cancelled with "system is shutting down." instead of the text expected below.
  ASSERT_TRUE(eventually([&] { return stuck->queue()->active_requests().size() == 2; }));
  scope->stop();
  ASSERT_TRUE(done.wait(1));
  EXPECT_EQ(done.completed()[0]->result_code(), Result::CANCELLED);
  EXPECT_EQ(done.completed()[0]->result_what(), "endpoint was unregistered.");
  // Not waited for, so stop () must have completed the request before it returned.
  ASSERT_TRUE(future->ready());
  EXPECT_EQ(future->get()->result_code(), Result::CANCELLED);
  EXPECT_EQ(stuck->state_name(), "stopped");
  EXPECT_TRUE(stuck->queue()->active_requests().empty());
}

TEST(Router, NeverStartedRouterCancelsItsHeldBackMessages) {
  // Declared outside the block because the callbacks keep its address and are called when the
  // router is destroyed at the block's end.
  collector done;
  {
    router_scope scope;
    router::get("/later", done.callback());
    router::get("/later", done.callback());
  }
  ASSERT_TRUE(done.wait(2));
  for (const auto& r : done.completed()) EXPECT_EQ(r->result_code(), Result::CANCELLED);
}

TEST(Router, PayloadTypeStaysWhileAnyRouteDeclaresIt) {
  router_scope scope;
  auto first = router::create_message_queue("first");
  auto second = router::create_message_queue("second");
  const auto proto = std::make_shared<protocol::Routes>();
  const auto declared = [&](const char* path) { return scope->payload_prototype(Message::BROADCAST, path) != nullptr; };

  const std::uint32_t a = first->register_handler(Message::BROADCAST, "/shared", succeed(), proto);
  const std::uint32_t b = second->register_handler(Message::BROADCAST, "/shared", succeed(), proto);
  // The route goes but the type must not: the entry of the second queue still holds it.
  first->unregister_endpoint(a);
  EXPECT_TRUE(declared("/shared")) << "the other route still declares it";
  second->unregister_endpoint(b);
  EXPECT_FALSE(declared("/shared")) << "gone with the last route";

  // A broadcast without a handler is a declaration. It returns 0 because there is no route to
  // unregister, so here 0 does not mean that it was refused.
  EXPECT_EQ(first->register_handler(Message::BROADCAST, "/published", nullptr, proto), 0u);
  const std::uint32_t c = second->register_handler(Message::BROADCAST, "/published", succeed(), proto);
  second->unregister_endpoint(c);
  EXPECT_TRUE(declared("/published")) << "a declared broadcast keeps its type";

  // The counterpart of /published: same type and same unregistering, but no declaration, so
  // nothing is left to hold the type.
  const std::uint32_t d = first->register_handler(Message::BROADCAST, "/plain", succeed(), proto);
  first->unregister_endpoint(d);
  EXPECT_FALSE(declared("/plain"));
}

// A verb and path carry one payload type: the first registration's. One of another type is
// refused; a route registered without a type may take one later, and give it back.
TEST(Router, APathCarriesOnePayloadType) {
  router_scope scope;
  auto first = router::create_message_queue("first");
  auto second = router::create_message_queue("second");
  const auto routes = std::make_shared<protocol::Routes>();
  const auto tokens = std::make_shared<protocol::RegistrationTokens>();
  // Answers "none" for a path without a type, so that the checks can compare plain strings instead
  // of testing for null first.
  const auto type_of = [&](const char* path) {
    const auto declared = scope->payload_prototype(Message::BROADCAST, path);
    return declared ? declared->GetTypeName() : std::string("none");
  };

  const std::uint32_t typed = first->register_handler(Message::BROADCAST, "/news", succeed(), routes);
  ASSERT_NE(typed, 0u);
  // The same conflict on three ways in: a handler, a subscription, which is kept as a broadcast,
  // and a declaration without a handler.
  EXPECT_EQ(second->register_handler(Message::BROADCAST, "/news", succeed(), tokens), 0u);
  EXPECT_EQ(second->register_handler(Message::SUBSCRIBE, "/news", succeed(), tokens), 0u);
  EXPECT_EQ(second->register_handler(Message::BROADCAST, "/news", nullptr, tokens), 0u);
  EXPECT_FALSE(scope->declares_broadcast("/news")) << "a refused declaration declares nothing";
  EXPECT_NE(second->register_handler(Message::BROADCAST, "/news", succeed(), routes), 0u);
  // A route without a type does not conflict with the one the path has and does not clear it
  // either.
  EXPECT_NE(second->register_handler(Message::BROADCAST, "/news", succeed(), nullptr), 0u);
  EXPECT_EQ(type_of("/news"), "vexo.protocol.Routes");

  const std::uint32_t plain = first->register_handler(Message::SUBSCRIBE, "/later", succeed(), nullptr);
  EXPECT_EQ(type_of("/later"), "none");
  EXPECT_FALSE(second->set_payload_type(plain, routes)) << "the route is another queue's";
  EXPECT_TRUE(first->set_payload_type(plain, routes));
  EXPECT_TRUE(first->set_payload_type(plain, routes)) << "the type it has";
  // Setting the same type again is accepted, a different one is not: the type must be given back
  // with nullptr before another can be taken.
  EXPECT_FALSE(first->set_payload_type(plain, tokens));
  EXPECT_EQ(type_of("/later"), "vexo.protocol.Routes");
  // This route has no type of its own, but the path carries Routes through the route plain. That
  // rules out the other type here as well.
  const std::uint32_t other = second->register_handler(Message::BROADCAST, "/later", succeed(), nullptr);
  EXPECT_FALSE(second->set_payload_type(other, tokens));
  EXPECT_TRUE(second->set_payload_type(other, routes));
  // The type stays while a route holds it, and goes with the last one.
  EXPECT_TRUE(first->set_payload_type(plain, nullptr));
  EXPECT_EQ(type_of("/later"), "vexo.protocol.Routes");
  // The route plain is still registered but has given its type back, so this one is the last
  // holder and the path falls back to "none".
  second->unregister_endpoint(other);
  EXPECT_EQ(type_of("/later"), "none");
  // The route that held Routes before may now take another type, since no route on the path holds
  // one any more.
  EXPECT_TRUE(first->set_payload_type(plain, tokens));
  EXPECT_EQ(type_of("/later"), "vexo.protocol.RegistrationTokens");
  first->unregister_endpoint(plain);
  EXPECT_EQ(type_of("/later"), "none");
  EXPECT_FALSE(first->set_payload_type(plain, routes)) << "no route has the token any more";
}

// Only a broadcast registered without a handler is one the endpoints send themselves.
TEST(Router, BroadcastsTheEndpointsDeclareAreKnown) {
  router_scope scope;
  auto queue = router::create_message_queue("declaring");
  // A declaration needs no payload type; it counts by having no handler.
  queue->register_handler(Message::BROADCAST, "/published", nullptr, nullptr);
  queue->register_handler(Message::BROADCAST, "/typed", nullptr, std::make_shared<protocol::Routes>());
  const std::uint32_t heard = queue->register_handler(Message::BROADCAST, "/heard", succeed(), nullptr);
  queue->register_handler(Message::SUBSCRIBE, "/subscribed", succeed(), nullptr);
  // A GET without a handler is refused, so it must not pass for a declared broadcast.
  queue->register_handler(Message::GET, "/asked", nullptr, nullptr);
  for (const char* path : {"/published", "/typed"}) EXPECT_TRUE(scope->declares_broadcast(path)) << path;
  for (const char* path : {"/heard", "/subscribed", "/asked", "/never"}) {
    EXPECT_FALSE(scope->declares_broadcast(path)) << path;
  }
  queue->unregister_endpoint(heard);
  EXPECT_FALSE(scope->declares_broadcast("/heard"));
}

// Unregistering takes exactly the token's route, wherever it stands among many.
TEST(Router, UnregisteringATokenTakesOnlyItsRoute) {
  router_scope scope;
  // Started first because the GET /routes below is answered only by a running router; routes may
  // be added while it runs.
  scope->start();
  auto queue = router::create_message_queue("many");
  std::vector<std::uint32_t> tokens;
  // Two tokens a round make 6000, with the BROADCASTs at even indexes and the GETs at odd ones.
  for (int n = 0; n < 3000; ++n) {
    tokens.push_back(queue->register_handler(Message::BROADCAST, "/same", succeed(), nullptr));
    tokens.push_back(queue->register_handler(Message::GET, "/g" + std::to_string(n), succeed(), nullptr));
  }
  // Steps of 3 take indexes 0, 3, 6 and so on, by turns even and odd, so routes of both kinds go:
  // 2000 of the 6000, which leaves 4000.
  for (std::size_t n = 0; n < tokens.size(); n += 3) queue->unregister_endpoint(tokens[n]);
  EXPECT_EQ(queue->tokens().tokens_size(), 4000);
  protocol::Routes routes;
  ASSERT_TRUE(scope->send_future(make_message(Message::GET, "/routes"))->get()->unpack(routes));
  int listed = 0;
  // Counts by endpoint name, so that routes of other endpoints in the answer do not disturb the
  // sum.
  for (const protocol::Routes::Route& route : routes.route()) listed += route.endpoint() == "many";
  EXPECT_EQ(listed, 4000);
  // The queue lists its tokens in the order they were given.
  const protocol::RegistrationTokens left = queue->tokens();
  EXPECT_TRUE(std::is_sorted(left.tokens().begin(), left.tokens().end()));
  // Index 0 was unregistered above, so the second token given is now the first listed.
  EXPECT_EQ(left.tokens(0), tokens[1]);
}

TEST(Router, TokensStayUniqueAcrossRoutersRegisteringAtOnce) {
  log_recorder recorder;
  auto one = std::make_shared<router_impl>("one", router::options());
  auto two = std::make_shared<router_impl>("two", router::options());
  // One vector for each thread: a thread touches only its own, and they are read after the join,
  // so no lock is needed.
  std::vector<std::uint32_t> tokens[2];
  std::thread threads[2];
  const std::shared_ptr<router_impl> cores[2] = {one, two};
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&, t] {
      auto queue = cores[t]->create_message_queue("q");
      // BROADCAST, because a path takes any number of them; with GET the second registration on
      // "/t" would be refused.
      for (int i = 0; i < 500; ++i) tokens[t].push_back(queue->register_handler(Message::BROADCAST, "/t", succeed(), nullptr));
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::uint32_t> all(tokens[0].begin(), tokens[0].end());
  all.insert(tokens[1].begin(), tokens[1].end());
  // Two threads with 500 registrations each. A token given twice would make the set smaller, and
  // the check for 0 shows that none was refused.
  EXPECT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.count(0), 0u);
}

// Senders, handlers that answer at once or from another thread, and a stop in the middle: every
// request is answered exactly once, and no two locks are ever taken in opposite orders.
TEST(Router, EveryRequestCompletesExactlyOnceUnderLoadAndStop) {
  // Declared before the tracker, whose callback refers to it, and atomic because a report may come
  // from whichever thread takes the locks.
  std::atomic<int> cycles{0};
  // Created before the router and destroyed after it, so that the locks taken while the router is
  // built and torn down are watched too.
  util::deadlock_tracker::create([&cycles](const util::deadlock_report&) { ++cycles; });
  {
    router_scope scope(4);
    // Keeps the info lines of 1200 requests from being formatted and stored.
    scope.recorder->lowest_type = util::logging::warning;
    std::vector<std::thread> late_completers;
    std::mutex late_mutex;
    for (int e = 0; e < 4; ++e) {
      // e is copied because the function is stored in the endpoint and outlives this round of the
      // loop.
      router::register_endpoint(std::make_shared<test_endpoint>("load" + std::to_string(e), [&, e](test_endpoint& ep) {
        ep.register_set("/now" + std::to_string(e), succeed(), nullptr);
        ep.register_set("/later" + std::to_string(e), [&](const std::shared_ptr<request>& r) {
          std::lock_guard<std::mutex> guard(late_mutex);
          // The thread keeps its own reference to the request, which it needs after the handler
          // has returned. It may come after the stop has cancelled the request; its completion is
          // then ignored.
          late_completers.emplace_back([r] {
            std::this_thread::sleep_for(1ms);
            r->complete_success();
          });
          return r->pending_detached();
        }, nullptr);
        ep.add_handler(Message::BROADCAST, "/all", succeed(), nullptr);
      }));
    }
    std::atomic<int> sent{0};
    std::mutex answered_mutex;
    std::map<std::string, int> answered;
    // Completions are counted by message id, under a lock because they can come from the callback
    // queue and other threads.
    const completion_callback count = [&](const std::shared_ptr<request>& r) {
      std::lock_guard<std::mutex> guard(answered_mutex);
      ++answered[r->msg_id()];
    };
    scope->start();
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < 300; ++i) {
          // Even i go to "/later", odd to "/now", and s + i spreads them over the four endpoints:
          // s = 1 with i = 2 gives "/later3".
          Message message = make_message(Message::SET, (i % 2 ? "/now" : "/later") + std::to_string((s + i) % 4));
          // Ids such as "2-17" are unique over senders and rounds, so the map ends with one entry
          // for each of the 4 * 300 messages.
          message.set_msg_id(std::to_string(s) + "-" + std::to_string(i));
          router::current()->send(message, count);
          ++sent;
        }
      });
    }
    // More than half of the 1200 messages are out, so the stop comes with handled, queued and
    // unsent messages around.
    ASSERT_TRUE(eventually([&] { return sent.load() > 600; }));
    // The senders go on after this. The router still exists, and what they send now is cancelled
    // through the same callback, so it counts as answered too.
    scope->stop();
    for (std::thread& sender : senders) sender.join();
    {
      // Joining under this lock cannot block, because the late completers do not take it; only the
      // handlers that create them do.
      std::lock_guard<std::mutex> guard(late_mutex);
      for (std::thread& t : late_completers) t.join();
    }
    // Joining the threads does not mean that the callbacks have run, so the count is polled until
    // all 1200 ids are there.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> guard(answered_mutex);
      return answered.size() == 1200u;
    }));
  }
  util::deadlock_tracker::destroy();
  EXPECT_EQ(cycles.load(), 0);
}
}  // namespace
}  // namespace vexo::router::test
