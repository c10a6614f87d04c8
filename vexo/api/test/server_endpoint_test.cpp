#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "LoggerTestUtil.h"
#include "free_port.h"
#include "router_fixture.h"
#include "vexo/api/server.h"
#include "vexo/api/server_endpoint.h"
#include "vexo/protocol/api.pb.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/util/dp_queue.h"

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
  server_endpoint_test() {
    util::dp_queue::create_background();
    server::options options;
    options.first_port = options.last_port = test::free_port();
    server::create(options);
    router::router::register_endpoint(make_server_endpoint());
  }
  ~server_endpoint_test() override {
    scope_->stop();
    server::destroy();
    util::dp_queue::destroy_background();
  }

  std::shared_ptr<router::request> send(const Message& message) {
    collector done;
    scope_->send(message, done.callback());
    EXPECT_TRUE(done.wait(1));
    return done.completed().at(0);
  }
  std::shared_ptr<router::request> announce(bool connected, const std::string& uid) {
    remote_router_connection record;
    record.set_connected(connected);
    record.set_uid(uid);
    Message message = make_message(Message::BROADCAST, "/remote_router_connection");
    message.mutable_payload()->PackFrom(record);
    return send(message);
  }
  std::string listed() {
    const std::shared_ptr<router::request> reply = send(make_message(Message::GET, "/remote_router_connections"));
    EXPECT_EQ(reply->result_code(), Result::SUCCESS);
    remote_router_connections list;
    EXPECT_TRUE(reply->unpack(list));
    std::string uids;
    for (const remote_router_connection& each : list.connections()) uids += each.uid() + ";";
    return uids;
  }

  router_scope scope_;
};

TEST_F(server_endpoint_test, start_returns_once_the_server_listens_and_stop_joins_it) {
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
  announce(false, "agent/a");
  announce(false, "agent/unknown");
  EXPECT_EQ(listed(), "agent/b;agent/a;");

  Message wrong = make_message(Message::BROADCAST, "/remote_router_connection");
  wrong.mutable_payload()->PackFrom(remote_router_connections());
  EXPECT_EQ(send(wrong)->result_code(), Result::INVALID_ARG);
  EXPECT_EQ(listed(), "agent/b;agent/a;");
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
    EXPECT_EQ(reply->result_code(), Result::NOT_IMPLEMENTED);
    EXPECT_EQ(reply->result_what(), text);
  }
  // The endpoint's queue goes on.
  EXPECT_EQ(listed(), "");
}

TEST(server, stop_wakes_a_waiter_of_a_server_that_never_listened) {
  router_scope scope;
  server idle;
  std::future<bool> waited = std::async(std::launch::async, [&idle] { return idle.wait_until_listening(); });
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  idle.stop();
  EXPECT_FALSE(waited.get());
  idle.join();
}

}  // namespace
}  // namespace vexo::api
