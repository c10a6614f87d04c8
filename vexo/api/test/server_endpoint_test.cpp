/*
 * Runs the API server and its router endpoint inside the test process and checks how they start,
 * stop, restart and keep the list of peer routers. The fixture only creates and registers the
 * parts; each of its tests starts the scope itself, so that it can first add a log sink or another
 * endpoint. Most requests go through send, which waits for the reply, so the steps of a test take
 * effect in order. The restart test uses real websocket clients instead, and shares what the
 * callbacks collect under mutexes. The last test needs no endpoint and has a server of its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoggerTestUtil.h"
#include "free_port.h"
#include "router_fixture.h"
#include "vexo/api/server.h"
#include "vexo/api/server_endpoint.h"
#include "vexo/protocol/api.pb.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/util/dp_queue.h"
#include "vexo/util/websocket_client.h"

namespace vexo::api {
namespace {

using protocol::Message;
using protocol::Result;
using protocol::api::remote_router_connection;
using protocol::api::remote_router_connections;
using router::test::collector;
using router::test::make_message;
using router::test::router_scope;

// The background queue, the router and the API server with its endpoint "api" on a free port.
class server_endpoint_test : public ::testing::Test {
 protected:
  // scope_ is a member, so it is constructed before this body runs. First and last port are the
  // same, which leaves the server a single port to listen on.
  server_endpoint_test() {
    util::dp_queue::create_background();
    server::options options;
    options.first_port = options.last_port = test::free_port();
    server::create(options);
    router::router::register_endpoint(make_server_endpoint());
  }
  // Takes down in the reverse order of use: the scope is stopped while the server and the
  // background queue still exist, and the queue goes last.
  ~server_endpoint_test() override {
    scope_->stop();
    server::destroy();
    util::dp_queue::destroy_background();
  }

  // Sends through the router and blocks until one completion has come. A failed wait does not
  // return here, so at(0) is what ends the test if nothing completed.
  std::shared_ptr<router::request> send(const Message& message) {
    collector done;
    scope_->send(message, done.callback());
    EXPECT_TRUE(done.wait(1));
    return done.completed().at(0);
  }
  // Reports a peer router as connected or gone, and returns once the request has completed, so a
  // call to listed right after it sees the change.
  std::shared_ptr<router::request> announce(bool connected, const std::string& uid,
                                            const std::string& service_id = std::string()) {
    remote_router_connection record;
    record.set_connected(connected);
    record.set_uid(uid);
    record.set_service_id(service_id);
    Message message = make_message(Message::BROADCAST, "/remote_router_connection");
    message.mutable_payload()->PackFrom(record);
    return send(message);
  }
  // Gives the list as one string in the endpoint's order, each entry as "uid;" or, with a service
  // id, "uid@service;", so a single comparison checks content, order and duplicates.
  std::string listed() {
    const std::shared_ptr<router::request> reply = send(make_message(Message::GET, "/remote_router_connections"));
    EXPECT_EQ(reply->result_code(), Result::SUCCESS);
    remote_router_connections list;
    EXPECT_TRUE(reply->unpack(list));
    std::string uids;
    for (const remote_router_connection& each : list.connections()) {
      uids += each.uid() + (each.service_id().empty() ? "" : "@" + each.service_id()) + ";";
    }
    return uids;
  }

  router_scope scope_;
};

TEST_F(server_endpoint_test, start_returns_once_the_server_listens_and_stop_joins_it) {
  // The sink must exist before the start, or the line logged while starting would be missed.
  ostrel::util::test::GlobalSink log("api");
  scope_->start();
  EXPECT_NE(server::current()->port(), 0);
  bool listening_logged = false;
  for (const auto& record : log.Written()) {
    listening_logged |= record.message ==
                        "Server now listening on port " + std::to_string(server::current()->port()) + "...\n";
  }
  EXPECT_TRUE(listening_logged);
  scope_->stop();
  // After the stop the port reads 0 again, and waiting gives false instead of blocking.
  EXPECT_EQ(server::current()->port(), 0);
  EXPECT_FALSE(server::current()->wait_until_listening());
}

TEST_F(server_endpoint_test, keeps_the_list_of_peer_routers) {
  scope_->start();
  EXPECT_EQ(listed(), "");
  announce(true, "agent/a");
  announce(true, "agent/b");
  announce(true, "agent/a");
  EXPECT_EQ(listed(), "agent/a;agent/b;agent/a;");
  // The name is listed twice and only its first entry goes: "a;b;a" becomes "b;a". Removing an
  // unknown name changes nothing.
  announce(false, "agent/a");
  announce(false, "agent/unknown");
  EXPECT_EQ(listed(), "agent/b;agent/a;");

  Message wrong = make_message(Message::BROADCAST, "/remote_router_connection");
  // The payload is the list type where a single record is expected. The request is refused and the
  // list stays as it was.
  wrong.mutable_payload()->PackFrom(remote_router_connections());
  EXPECT_EQ(send(wrong)->result_code(), Result::INVALID_ARG);
  EXPECT_EQ(listed(), "agent/b;agent/a;");

  // Two connections under one name: the one that leaves takes its own entry.
  announce(true, "hub", "squatter");
  announce(true, "hub", "hub");
  // Matching by uid alone would take the first "hub" entry, the squatter's; the service id picks
  // the second.
  announce(false, "hub", "hub");
  EXPECT_EQ(listed(), "agent/b;agent/a;hub@squatter;");
}

TEST_F(server_endpoint_test, peer_paths_are_refused_inside_the_process) {
  scope_->start();
  const std::pair<const char*, const char*> cases[] = {
      {"/remote_router_hello", "server_endpoint::s_remote_router_hello: Should not be sent through the router."},
      {"/register_remote_route",
       "server_endpoint::s_register_remote_route_handler: Should not be sent through the router."},
      {"/unregister_remote_route",
       "server_endpoint::s_unregister_remote_route_handler: Should not be sent through the router."},
  };
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path);
    const std::shared_ptr<router::request> reply = send(make_message(Message::BROADCAST, path));
    // Both the code and the exact text are compared, so each path must reach its own handler's
    // refusal. The messages carry no payload.
    EXPECT_EQ(reply->result_code(), Result::NOT_IMPLEMENTED);
    EXPECT_EQ(reply->result_what(), text);
  }
  // The endpoint's queue goes on.
  EXPECT_EQ(listed(), "");
}

// Replies to the clients of a run that complete as the server starts again reach no loop: the
// new run's transport is not set up yet, and the old run's clients are gone.
TEST_F(server_endpoint_test, replies_completed_as_the_server_starts_again_are_dropped) {
  // Guards held, which the endpoint's handler fills while the test thread polls its size.
  std::mutex mutex;
  std::vector<std::shared_ptr<router::request>> held;
  router::router::register_endpoint(std::make_shared<router::test::test_endpoint>(
      "holder", [&](router::test::test_endpoint& endpoint) {
        endpoint.register_set("/test/hold", [&](const std::shared_ptr<router::request>& request) {
          std::lock_guard<std::mutex> guard(mutex);
          held.push_back(request);
          // Leaves the request open when the handler returns; the test completes it later through
          // the pointer kept in held.
          return request->pending_detached();
        }, nullptr);
      }));
  scope_->start();
  server& api = *server::current();
  const auto held_count = [&] {
    std::lock_guard<std::mutex> guard(mutex);
    return held.size();
  };
  // Each client has at most 8 requests in the router at once: 4 clients, 8 each, all held here.
  // The window between a start and its transport is short: a few rounds.
  constexpr std::size_t clients = 4;
  constexpr std::size_t each = 8;
  for (int round = 0; round < 5; ++round) {
    {
      // The clients live only in this block, so they are destroyed before the server is stopped
      // and their requests complete.
      std::vector<std::unique_ptr<util::websocket_client>> holders;
      for (std::size_t c = 0; c < clients; ++c) {
        holders.push_back(std::make_unique<util::websocket_client>(nullptr, nullptr, nullptr, nullptr));
        holders.back()->set_port(api.port());
        holders.back()->set_format(util::websocket_client::format_protobuf, util::websocket_client::opcode_binary);
        holders.back()->start();
        for (std::size_t n = 0; n < each; ++n) {
          Message hold = make_message(Message::SET, "/test/hold");
          hold.set_msg_id(std::to_string(c) + "-" + std::to_string(n));
          // Sending is tried again until it succeeds, since a client just started may not be
          // connected yet.
          ASSERT_TRUE(router::test::eventually([&] { return holders.back()->send(hold); }));
        }
      }
      // All 32 requests must have reached the handler before the stop, or the round would complete
      // fewer replies than it means to.
      ASSERT_TRUE(router::test::eventually([&] { return held_count() == clients * each; }));
    }
    api.stop();
    api.join();
    // start comes after join, so the old run has ended. Listening is not awaited yet: the replies
    // below must complete while the new run is still setting up.
    api.start();
    std::vector<std::shared_ptr<router::request>> completing;
    {
      std::lock_guard<std::mutex> guard(mutex);
      // The swap empties held, so the next round counts from zero, and lets the requests complete
      // without the mutex being held.
      completing.swap(held);
    }
    for (const std::shared_ptr<router::request>& request : completing) request->complete_success();
    // Waited for only after the replies have completed; waiting earlier would close the window
    // under test. The next round's clients also need the port.
    ASSERT_TRUE(api.wait_until_listening());
  }
  // The new run serves.
  std::mutex answers_mutex;
  // Declared before the client, as is its mutex, so both outlive the callback that writes to them.
  std::vector<std::string> answers;
  util::websocket_client again(nullptr, [&](const std::string& text) {
    Message answer;
    if (!answer.ParseFromString(text)) return;
    std::lock_guard<std::mutex> guard(answers_mutex);
    answers.push_back(answer.msg_id());
  }, nullptr, nullptr);
  again.set_port(api.port());
  again.set_format(util::websocket_client::format_protobuf, util::websocket_client::opcode_binary);
  again.start();
  Message routes = make_message(Message::GET, "/routes");
  // The reply is recognised by this id, so other messages the client may receive do not count.
  routes.set_msg_id("after");
  ASSERT_TRUE(router::test::eventually([&] { return again.send(routes); }));
  EXPECT_TRUE(router::test::eventually([&] {
    std::lock_guard<std::mutex> guard(answers_mutex);
    return std::find(answers.begin(), answers.end(), "after") != answers.end();
  }));
  again.stop();
}

TEST(server, stop_wakes_a_waiter_of_a_server_that_never_listened) {
  router_scope scope;
  server idle;
  std::future<bool> waited = std::async(std::launch::async, [&idle] { return idle.wait_until_listening(); });
  // Still blocked after 50 ms: the waiter has not simply returned false at once, so it is the stop
  // below that releases it.
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  idle.stop();
  EXPECT_FALSE(waited.get());
  // join must return even though this server was never started.
  idle.join();
}

}  // namespace
}  // namespace vexo::api
