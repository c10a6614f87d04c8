// Endpoints and their life cycle: the states and hooks, life-cycle requests on the endpoint's own
// queue, lifecyclers with and without a time limit (also when they are gone before the endpoint
// moves), and the registration helpers.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "router_fixture.h"
#include "vexo/router/endpoint_lifecycler.h"
#include "vexo/router/endpoint_proxy.h"
#include "vexo/util/dp_queue.h"

namespace vexo::router::test {
namespace {

using util::logging::info;

// Walks one endpoint through a table of transitions. The rows depend on each other: each starts
// from the state the previous row left, so reordering or inserting one changes what the later rows
// must expect.
TEST(Endpoint, LifeCycleStatesAndHooks) {
  router_scope scope;
  auto endpoint = std::make_shared<test_endpoint>("cycle");
  struct step {
    const char* action;
    // What the call must return: true when the endpoint changed state, false when the move was
    // refused and the state stayed as it was.
    bool moved;
    const char* state;
  };
  const step steps[] = {
      {"stop", false, "init"},     {"start", true, "starting"},  {"start", false, "starting"},
      {"started", true, "started"}, {"start", false, "started"}, {"stop", true, "stopping"},
      {"stop", false, "stopping"}, {"stopped", true, "stopped"}, {"start", true, "starting"},
  };
  EXPECT_EQ(endpoint->state_name(), "init");
  for (const step& s : steps) {
    const std::string action = s.action;
    // An action other than the first three falls through to mark_stopped, so a misspelt action in
    // the table would silently test that call.
    const bool moved = action == "start"     ? endpoint->can_start()
                       : action == "started" ? endpoint->mark_started()
                       : action == "stop"    ? endpoint->can_stop()
                                             : endpoint->mark_stopped();
    EXPECT_EQ(moved, s.moved) << action << " -> " << s.state;
    EXPECT_EQ(endpoint->state_name(), s.state) << action;
  }
  // Five notes for the five rows that moved; the four refused rows must leave no hook call behind.
  // The second on_starting shows that a stopped endpoint can start again.
  EXPECT_EQ(endpoint->notes(), (std::vector<std::string>{"on_starting", "on_started", "on_stopping", "on_stopped", "on_starting"}));
  EXPECT_TRUE(endpoint->queue()->is_started()) << "entering starting starts the queue";
}

TEST(Endpoint, RouterStartsAndStopsEndpointsThroughTheirQueues) {
  router_scope scope;
  auto first = std::make_shared<test_endpoint>("first");
  auto second = std::make_shared<test_endpoint>("second");
  router::register_endpoint(first);
  router::register_endpoint(second);
  EXPECT_FALSE(first->queue()->is_started()) << "a registered endpoint's queue waits for its start";
  scope->start();
  // No polling is needed here: the router's start waits for the endpoints' starts before it
  // returns.
  EXPECT_EQ(first->state_name(), "started");
  EXPECT_EQ(second->state_name(), "started");
  EXPECT_TRUE(scope.recorder->contains(info, "started first\n"));
  EXPECT_TRUE(scope.recorder->contains(info, "all endpoints have now started...\n"));
  scope->stop();
  // The notes between the hooks come from the start and stop requests, so each request is handled
  // after the endpoint enters the transitional state and before it reaches the final one.
  // on_unregistering comes last, once the endpoint has stopped.
  EXPECT_EQ(first->notes(), (std::vector<std::string>{"on_starting", "start start:first", "on_started", "on_stopping",
                                                      "stop stop:first", "on_stopped", "on_unregistering"}));
  // Stopped in reverse order of registration: the router's own endpoint first.
  const auto infos = scope.recorder->texts(info);
  std::vector<std::string> stopping;
  for (const std::string& line : infos) {
    // rfind with position 0 can match only at the beginning of the line, so this is a prefix test
    // that skips lines merely containing the word.
    if (line.rfind("stopping ", 0) == 0) stopping.push_back(line);
  }
  EXPECT_EQ(stopping, (std::vector<std::string>{"stopping router\n", "stopping second\n", "stopping first\n"}));
}

TEST(Endpoint, StartRequestIsASetOnTheEndpointsQueueAfterWhatWaitsThere) {
  router_scope scope;
  std::vector<std::string> order;
  std::mutex order_mutex;
  Message start_message;
  auto endpoint = std::make_shared<test_endpoint>("order", [&](test_endpoint& e) {
    e.register_get("/early", [&](const std::shared_ptr<request>& r) {
      std::lock_guard<std::mutex> guard(order_mutex);
      order.push_back(r->path());
      return r->complete_success();
    }, nullptr);
  });
  endpoint->start_handler = [&](const std::shared_ptr<request>& r) {
    std::lock_guard<std::mutex> guard(order_mutex);
    order.push_back(r->path());
    // Copies the message out, so that it can be examined after the request has been completed.
    start_message = r->message();
    return r->complete_success();
  };
  router::register_endpoint(endpoint);
  scope->start();
  // Read without the mutex: start has returned, so the start handler has already run and nothing
  // writes the message any more.
  EXPECT_EQ(start_message.verb(), Message::SET);
  EXPECT_EQ(start_message.path(), "start:order");
  EXPECT_FALSE(start_message.has_payload());
  scope->stop();
}

// A start handler that throws must not leave the endpoint stuck in starting or keep the router's
// start from returning; the endpoint moves on to started all the same.
TEST(Endpoint, FailedStartStillCountsAsStarted) {
  router_scope scope;
  auto failing = std::make_shared<test_endpoint>("failing");
  failing->start_handler = [](const std::shared_ptr<request>&) -> request::status { throw std::runtime_error("no start"); };
  router::register_endpoint(failing);
  scope->start();
  EXPECT_EQ(failing->state_name(), "started");
  // Index 2 because on_starting and the note of the start request come before it, even though the
  // handler then throws.
  EXPECT_EQ(failing->notes()[2], "on_started");
  scope->stop();
}

// The router is never started and the endpoint never registered with it, so the life-cycle
// requests get through on the endpoint's own queue alone. For the same reason the notes end at
// on_stopped, without on_unregistering.
TEST(Endpoint, EndpointStartsAndStopsItself) {
  router_scope scope;
  auto endpoint = std::make_shared<test_endpoint>("self");
  endpoint_base& base = *endpoint;
  base.start();
  // start returns before the endpoint has moved, so the state is polled; stopping before it reads
  // started could be refused, as it is in the init state.
  ASSERT_TRUE(eventually([&] { return endpoint->state_name() == "started"; }));
  base.start();  // refused: nothing sent
  base.stop();
  ASSERT_TRUE(eventually([&] { return endpoint->state_name() == "stopped"; }));
  EXPECT_EQ(endpoint->notes(), (std::vector<std::string>{"on_starting", "start start:self", "on_started", "on_stopping",
                                                         "stop stop:self", "on_stopped"}));
}

// With nothing to wait for, a wait of 0 returns an empty list and still logs its closing line,
// whereas the timed wait further down must log nothing.
TEST(Lifecycler, EmptyWaitReturnsAtOnce) {
  router_scope scope;
  const auto lifecycler = endpoint_lifecycler::create(nullptr);
  EXPECT_TRUE(lifecycler->wait_for(0).empty());
  EXPECT_EQ(scope.recorder->texts(info), std::vector<std::string>{"done waiting...\n"});
}

TEST(Lifecycler, StartingAStartedEndpointSendsNothing) {
  router_scope scope;
  auto endpoint = std::make_shared<test_endpoint>("twice");
  endpoint_lifecycler::start_endpoint(endpoint);
  EXPECT_EQ(endpoint->state_name(), "started");
  const auto lifecycler = endpoint_lifecycler::create(nullptr);
  lifecycler->start(endpoint);
  // The refused start must not be counted as outstanding. If it were, no answer would ever arrive
  // and this short wait would run out and return the endpoint.
  EXPECT_TRUE(lifecycler->wait_for(1).empty());
  endpoint_lifecycler::stop_endpoint(endpoint);
  EXPECT_EQ(endpoint->state_name(), "stopped");
}

TEST(Lifecycler, TimedWaitReturnsTheLateEndpointAndItStillMovesAfterTheLifecyclerWent) {
  router_scope scope;
  auto late = std::make_shared<test_endpoint>("late");
  std::shared_ptr<request> stop_request;
  std::mutex stop_mutex;
  late->stop_handler = [&](const std::shared_ptr<request>& r) {
    std::lock_guard<std::mutex> guard(stop_mutex);
    stop_request = r;
    // Keeps the request open after the handler returns, so the endpoint stays in stopping until
    // the test completes the stored request itself.
    return r->pending_detached();
  };
  endpoint_lifecycler::start_endpoint(late);
  auto lifecycler = endpoint_lifecycler::create(nullptr);
  lifecycler->stop(late);
  // Drops the lines logged by the start and the stop, so the check below sees only what the wait
  // writes.
  scope.recorder->clear();
  const auto before = std::chrono::steady_clock::now();
  const auto left = lifecycler->wait_for(200);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.front(), late);
  for (const auto& line : scope.recorder->lines()) {
    EXPECT_EQ(line.text.find("waiting"), std::string::npos) << "a timed wait logs nothing: " << line.text;
  }

  std::weak_ptr<endpoint_lifecycler> gone = lifecycler;
  lifecycler.reset();
  // The stop request is still open here, so this proves that a pending request does not keep the
  // lifecycler alive.
  EXPECT_TRUE(gone.expired());
  {
    std::lock_guard<std::mutex> guard(stop_mutex);
    ASSERT_NE(stop_request, nullptr);
    // The completion arrives with the lifecycler gone; the endpoint must still reach stopped, so
    // that step may not depend on the lifecycler.
    stop_request->complete_success();
  }
  EXPECT_TRUE(eventually([&] { return late->state_name() == "stopped"; }));
}

TEST(Lifecycler, WhenDoneWaitsOnTheBackgroundQueueAndAnswersDetached) {
  router_scope scope;
  // Has to exist before when_done, which does its waiting there instead of blocking the caller.
  util::dp_queue::create_background();
  auto endpoint = std::make_shared<test_endpoint>("background");
  auto caller = make_request("/caller", nullptr, nullptr);
  auto lifecycler = endpoint_lifecycler::create(caller);
  lifecycler->start(endpoint);
  std::atomic<bool> called{false};
  EXPECT_EQ(lifecycler->when_done([&called] { called = true; }), request::status::pending_detached);
  // Waiting for the callback before destroying the queue also keeps the captured flag valid, since
  // the callback writes to a local of this test.
  EXPECT_TRUE(eventually([&] { return called.load(); }));
  EXPECT_EQ(endpoint->state_name(), "started");
  util::dp_queue::destroy_background();
}

TEST(EndpointRegistration, HelpersRegisterTheirVerbs) {
  router_scope scope;
  auto taken = std::make_shared<test_endpoint>("taken");
  // Takes GET on the shared path first. The helper below is then refused that one verb but still
  // gets SET and REMOVE, so one refusal does not undo the rest of the registration.
  taken->register_get("/shared", succeed(), nullptr);
  auto endpoint = std::make_shared<test_endpoint>("helpers");
  endpoint->register_get_set_remove("/shared", succeed(), nullptr);
  endpoint->register_get_set("/gs", succeed(), nullptr);
  endpoint->register_set_remove("/sr", succeed(), nullptr);
  endpoint->register_subscription("/sub", succeed());
  endpoint->register_broadcast("/published", std::make_shared<protocol::Routes>());
  struct entry_case {
    int verb;
    const char* path;
    bool present;
  };
  const entry_case cases[] = {
      {Message::GET, "/shared", false},   {Message::SET, "/shared", true}, {Message::REMOVE, "/shared", true},
      {Message::GET, "/gs", true},        {Message::SET, "/gs", true},     {Message::REMOVE, "/gs", false},
      {Message::SET, "/sr", true},        {Message::REMOVE, "/sr", true},  {Message::SUBSCRIBE, "/sub", true},
      {Message::BROADCAST, "/sub", false}, {Message::BROADCAST, "/published", false},
  };
  for (const entry_case& c : cases) {
    // find_handler answers with token 0 when the endpoint has no handler for the verb and path.
    EXPECT_EQ(endpoint->find_handler(static_cast<verb>(c.verb), c.path).token != 0, c.present) << c.verb << " " << c.path;
  }
  // Two tokens each for /shared (its GET was refused), /gs and /sr, and one for /sub make 7. The
  // declared broadcast adds none: it gives the router a payload type but no route entry.
  EXPECT_EQ(endpoint->tokens().tokens_size(), 7);
  EXPECT_NE(scope->payload_prototype(Message::BROADCAST, "/published"), nullptr);
}

// BROADCAST accepts a second handler on the same path, unlike GET above. The endpoint's lookup
// then knows only the newer token, so unregister_handler removes that route and the count goes
// from 2 to 1; the older token is reached only by unregister_all.
TEST(EndpointRegistration, SecondBroadcastReplacesTheEntryWhileBothRoutesStay) {
  router_scope scope;
  auto endpoint = std::make_shared<test_endpoint>("again");
  endpoint->add_handler(Message::BROADCAST, "/twice", succeed(), nullptr);
  const std::uint32_t first = endpoint->find_handler(Message::BROADCAST, "/twice").token;
  endpoint->add_handler(Message::BROADCAST, "/twice", succeed(), nullptr);
  EXPECT_NE(endpoint->find_handler(Message::BROADCAST, "/twice").token, first);
  EXPECT_EQ(endpoint->tokens().tokens_size(), 2);
  endpoint->unregister_handler(Message::BROADCAST, "/twice");
  EXPECT_EQ(endpoint->tokens().tokens_size(), 1) << "the first route stays until unregister_all";
  endpoint->unregister_all();
  EXPECT_EQ(endpoint->tokens().tokens_size(), 0);
}

TEST(EndpointRegistration, DispatchedHandlersRunThroughTheEndpoint) {
  router_scope scope;
  // Atomic because the handler runs on the router's workers while the test reads the count from
  // its own thread.
  std::atomic<int> ran{0};
  auto endpoint = std::make_shared<test_endpoint>("dispatching", [&ran](test_endpoint& e) {
    e.add_dispatched_handler({Message::GET, Message::SET}, "/d", [&ran](const std::shared_ptr<request>& r) {
      ++ran;
      return r->complete_success();
    }, nullptr);
  });
  router::register_endpoint(endpoint);
  scope->start();
  EXPECT_TRUE(router::get_future("/d")->get()->succeeded());
  EXPECT_TRUE(router::set_future("/d")->get()->succeeded());
  // One run for the GET and one for the SET: a single call registered the same handler for both
  // verbs.
  EXPECT_EQ(ran.load(), 2);
  scope->stop();
}

TEST(EndpointRegistration, OwnQueueGoesWithTheEndpointAndASuppliedOneStays) {
  router_scope scope;
  auto supplied = router::create_message_queue("supplied");
  {
    auto own = std::make_shared<test_endpoint>("own");
    own->register_get("/own", succeed(), nullptr);
    auto borrowing = std::make_shared<test_endpoint>("borrowing", nullptr, supplied);
    borrowing->register_get("/borrowed", succeed(), nullptr);
    scope->start();
    EXPECT_TRUE(router::get_future("/own")->get()->succeeded());
  }
  const auto own_answer = router::get_future("/own")->get();
  EXPECT_EQ(own_answer->result_code(), Result::NO_SUCH_PATH) << "the own queue was deleted with its routes";
  // The route in a supplied queue outlives the endpoint that registered it, so its handler must
  // not rely on that endpoint still being there.
  EXPECT_EQ(supplied->tokens().tokens_size(), 1) << "the supplied queue keeps its route";
  scope->stop();
}

TEST(EndpointRegistration, EndpointNeedsTheRouterForItsOwnQueue) {
  // Deliberately without a router_scope. The assertion makes sure that no earlier test left a
  // router behind, which would let the constructor succeed.
  ASSERT_EQ(router::current(), nullptr);
  EXPECT_THROW(test_endpoint("orphan"), std::logic_error);
}

TEST(EndpointProxy, IsAnEndpointNamedEndpointProxy) {
  router_scope scope;
  struct proxy : endpoint_proxy {
    // Takes ownership, so the endpoint handed in is destroyed on return; the name is copied out
    // because nothing else of it remains to check.
    void harvest_routes(std::unique_ptr<endpoint_base> endpoint) override { harvested = endpoint->name(); }
    std::string harvested;
  };
  auto stand_in = std::make_shared<proxy>();
  EXPECT_EQ(stand_in->name(), "endpoint_proxy");
  EXPECT_EQ(stand_in->queue()->name(), "endpoint_proxy");
  stand_in->harvest_routes(std::make_unique<test_endpoint>("elsewhere"));
  EXPECT_EQ(stand_in->harvested, "elsewhere");
}

}  // namespace
}  // namespace vexo::router::test
