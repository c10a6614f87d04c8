#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "router_fixture.h"
#include "vexo/router/future_result.h"
#include "vexo/api/subscriptions.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/protocol/util.pb.h"

namespace vexo::api {
namespace {

using protocol::Message;
using protocol::Result;
using router::test::collector;
using router::test::make_message;
using router::test::router_scope;

// Client connections stand-ins (their handles are what the table keys on) and a record of
// what each one was sent.
class subscriptions_test : public ::testing::Test {
 protected:
  void SetUp() override { scope_->start(); }

  subscriptions::send_function sender(const std::string& name, bool fails = false) {
    return [this, name, fails](const std::shared_ptr<router::request>& request) {
      if (fails) throw std::runtime_error("connection gone");
      std::lock_guard<std::mutex> guard(mutex_);
      sent_.push_back(name + " " + request->path());
      requests_.push_back(request);
    };
  }
  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> guard(mutex_);
    return sent_;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    sent_.clear();
  }
  // Sends the message and waits for its completion; the completed request.
  std::shared_ptr<router::request> send(const Message& message) {
    collector done;
    scope_->send(message, done.callback());
    EXPECT_TRUE(done.wait(1));
    return done.completed().at(0);
  }

  // The routes the router lists for the table's queue.
  std::size_t routes_of_the_table() {
    protocol::Routes routes;
    EXPECT_TRUE(scope_->send_future(make_message(Message::GET, "/routes"))->get()->unpack(routes));
    std::size_t count = 0;
    for (const protocol::Routes::Route& route : routes.route()) count += route.endpoint() == "api_subscriptions";
    return count;
  }

  router_scope scope_;
  const std::shared_ptr<int> a_ = std::make_shared<int>(1);
  const std::shared_ptr<int> b_ = std::make_shared<int>(2);
  const std::shared_ptr<subscriptions> table_ = std::make_shared<subscriptions>();
  std::mutex mutex_;
  std::vector<std::string> sent_;
  std::vector<std::shared_ptr<router::request>> requests_;
};

TEST_F(subscriptions_test, broadcasts_reach_subscribers_in_order_until_they_leave) {
  ASSERT_TRUE(table_->subscribe(Message::SUBSCRIBE, "/news", a_, sender("a")));
  ASSERT_TRUE(table_->subscribe(Message::SUBSCRIBE, "/news", b_, sender("b")));
  // A connection receives a path once, however often it subscribes.
  ASSERT_TRUE(table_->subscribe(Message::SUBSCRIBE, "/news", a_, sender("a")));
  ASSERT_TRUE(table_->subscribe(Message::SUBSCRIBE, "/other", a_, sender("a")));
  EXPECT_EQ(table_->held_by(a_), 2u);

  EXPECT_EQ(send(make_message(Message::BROADCAST, "/news"))->result_code(), Result::SUCCESS);
  EXPECT_EQ(sent(), (std::vector<std::string>{"a /news", "b /news"}));

  clear();
  EXPECT_TRUE(table_->unsubscribe(Message::UNSUBSCRIBE, "/news", a_));
  EXPECT_FALSE(table_->unsubscribe(Message::UNSUBSCRIBE, "/news", a_));
  send(make_message(Message::BROADCAST, "/news"));
  EXPECT_EQ(sent(), (std::vector<std::string>{"b /news"}));

  // The last subscriber takes the path's registration with it.
  EXPECT_EQ(table_->remove_connection(b_), 1u);
  EXPECT_EQ(send(make_message(Message::BROADCAST, "/news"))->result_code(), Result::NO_SUCH_PATH);
  EXPECT_EQ(send(make_message(Message::BROADCAST, "/other"))->result_code(), Result::SUCCESS);

  // An empty path leaves every path of the table.
  EXPECT_TRUE(table_->unsubscribe(Message::UNSUBSCRIBE, "", a_));
  EXPECT_EQ(send(make_message(Message::BROADCAST, "/other"))->result_code(), Result::NO_SUCH_PATH);
}

TEST_F(subscriptions_test, refusals_store_nothing) {
  EXPECT_FALSE(table_->subscribe(Message::SUBSCRIBE, "", a_, sender("a")));
  EXPECT_FALSE(table_->register_remote_route(Message::REMOVE, "/r", "", a_, sender("a")));
  EXPECT_FALSE(table_->register_remote_route(Message::OPTIONS, "/r", "", a_, sender("a")));
  // The router delivers no UNSUBSCRIBE, neither on a held path nor on a new one.
  ASSERT_TRUE(table_->subscribe(Message::SUBSCRIBE, "/held", b_, sender("b")));
  EXPECT_FALSE(table_->register_remote_route(Message::UNSUBSCRIBE, "/held", "", a_, sender("a")));
  EXPECT_FALSE(table_->register_remote_route(Message::UNSUBSCRIBE, "/r", "", a_, sender("a")));
  EXPECT_EQ(table_->remove_connection(b_), 1u);
  EXPECT_FALSE(table_->unsubscribe(Message::UNSUBSCRIBE, "/never", a_));
  EXPECT_FALSE(table_->unsubscribe(Message::REMOVE, "", a_));
  EXPECT_EQ(table_->remove_connection(a_), 0u);
  EXPECT_EQ(routes_of_the_table(), 0u);
}

// Many connections with many paths each: every removal finds its entries by key, and what the
// router holds follows the table exactly.
TEST_F(subscriptions_test, removals_by_path_and_by_connection_leave_exactly_the_rest) {
  constexpr int paths = 2000;
  std::vector<std::shared_ptr<int>> connections;
  for (int c = 0; c < 4; ++c) {
    connections.push_back(std::make_shared<int>(c));
    for (int p = 0; p < paths; ++p) {
      ASSERT_TRUE(table_->subscribe(Message::SUBSCRIBE, "/p" + std::to_string(p), connections.back(),
                                    sender(std::to_string(c))));
    }
  }
  EXPECT_EQ(routes_of_the_table(), static_cast<std::size_t>(paths));
  // The first connection leaves every even path, the second every path, the third by its close.
  for (int p = 0; p < paths; p += 2) {
    EXPECT_TRUE(table_->unsubscribe(Message::UNSUBSCRIBE, "/p" + std::to_string(p), connections[0]));
  }
  EXPECT_TRUE(table_->unsubscribe(Message::UNSUBSCRIBE, "", connections[1]));
  EXPECT_EQ(table_->remove_connection(connections[2]), static_cast<std::uint64_t>(paths));
  EXPECT_EQ(table_->held_by(connections[0]), static_cast<std::size_t>(paths / 2));
  EXPECT_EQ(table_->held_by(connections[1]), 0u);
  send(make_message(Message::BROADCAST, "/p2"));
  send(make_message(Message::BROADCAST, "/p3"));
  EXPECT_EQ(sent(), (std::vector<std::string>{"3 /p2", "0 /p3", "3 /p3"}));

  EXPECT_EQ(table_->remove_connection(connections[3]), static_cast<std::uint64_t>(paths));
  EXPECT_EQ(routes_of_the_table(), static_cast<std::size_t>(paths / 2));
  EXPECT_EQ(table_->remove_connection(connections[0]), static_cast<std::uint64_t>(paths / 2));
  EXPECT_EQ(routes_of_the_table(), 0u);
}

TEST_F(subscriptions_test, remote_get_route_has_one_owner_and_stays_open) {
  ASSERT_TRUE(table_->register_remote_route(Message::GET, "/peer", "vexo.protocol.util.StringList", a_, sender("a")));
  EXPECT_FALSE(table_->register_remote_route(Message::GET, "/peer", "", b_, sender("b")));
  EXPECT_FALSE(table_->register_remote_route(Message::GET, "/routes", "", b_, sender("b")));
  const std::unique_ptr<google::protobuf::Message> prototype = scope_->payload_prototype(Message::GET, "/peer");
  ASSERT_NE(prototype, nullptr);
  EXPECT_EQ(prototype->GetTypeName(), "vexo.protocol.util.StringList");

  collector done;
  scope_->send(make_message(Message::GET, "/peer"), done.callback());
  ASSERT_TRUE(router::test::eventually([&] { return sent().size() == 1; }));
  EXPECT_FALSE(done.wait(1, std::chrono::milliseconds(100)));
  std::shared_ptr<router::request> handed;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    handed = requests_.at(0);
  }
  EXPECT_FALSE(handed->is_completed());
  handed->complete_success();
  EXPECT_TRUE(done.wait(1));

  // Who holds the route, by verb: the GET table only.
  EXPECT_TRUE(table_->holds(Message::GET, "/peer", a_));
  EXPECT_FALSE(table_->holds(Message::GET, "/peer", b_));
  EXPECT_FALSE(table_->holds(Message::SET, "/peer", a_));
  EXPECT_FALSE(table_->holds(Message::REMOVE, "/peer", a_));
  EXPECT_TRUE(table_->unsubscribe(Message::GET, "", a_));
  EXPECT_FALSE(table_->holds(Message::GET, "/peer", a_));
  EXPECT_TRUE(table_->register_remote_route(Message::GET, "/peer", "", b_, sender("b")));
  EXPECT_TRUE(table_->holds(Message::GET, "/peer", b_));
}

// A SUBSCRIBE declares no type: the first typed registration of the path gives it one, which
// stays while a registration of that type holds the path; one of another type is refused.
TEST_F(subscriptions_test, the_first_typed_registration_gives_a_broadcast_path_its_type) {
  const char* const list = "vexo.protocol.util.StringList";
  const auto type_of = [this](const char* path) {
    const auto declared = scope_->payload_prototype(Message::BROADCAST, path);
    return declared ? declared->GetTypeName() : std::string("none");
  };
  const std::shared_ptr<int> c = std::make_shared<int>(3);
  ASSERT_TRUE(table_->subscribe(Message::SUBSCRIBE, "/hub", a_, sender("a")));
  EXPECT_EQ(type_of("/hub"), "none");
  ASSERT_TRUE(table_->register_remote_route(Message::BROADCAST, "/hub", list, b_, sender("b")));
  EXPECT_EQ(type_of("/hub"), list);
  EXPECT_FALSE(table_->register_remote_route(Message::BROADCAST, "/hub", "vexo.protocol.Routes", c, sender("c")));
  EXPECT_FALSE(table_->register_remote_route(Message::SUBSCRIBE, "/hub", "vexo.protocol.Routes", a_, sender("a")));
  EXPECT_FALSE(table_->holds(Message::BROADCAST, "/hub", c));
  ASSERT_TRUE(table_->register_remote_route(Message::BROADCAST, "/hub", list, c, sender("c")));
  EXPECT_EQ(send(make_message(Message::BROADCAST, "/hub"))->result_code(), Result::SUCCESS);
  EXPECT_EQ(sent(), (std::vector<std::string>{"a /hub", "b /hub", "c /hub"}));

  // The type goes with the last registration of it, while an untyped subscriber stays.
  EXPECT_TRUE(table_->unsubscribe(Message::BROADCAST, "/hub", b_));
  EXPECT_EQ(type_of("/hub"), list);
  EXPECT_EQ(table_->remove_connection(c), 1u);
  EXPECT_EQ(type_of("/hub"), "none");
  // A subscriber that registers the path with a type gives it that type.
  ASSERT_TRUE(table_->register_remote_route(Message::BROADCAST, "/hub", "vexo.protocol.Routes", a_, sender("a")));
  EXPECT_EQ(type_of("/hub"), "vexo.protocol.Routes");
  EXPECT_EQ(table_->held_by(a_), 1u);
  EXPECT_EQ(table_->remove_connection(a_), 1u);
  EXPECT_EQ(type_of("/hub"), "none");
  EXPECT_EQ(routes_of_the_table(), 0u);
}

TEST_F(subscriptions_test, dead_subscribers_do_not_keep_a_broadcast_from_the_others) {
  ASSERT_TRUE(table_->subscribe(Message::SUBSCRIBE, "/news", a_, sender("dead", true)));
  ASSERT_TRUE(table_->subscribe(Message::SUBSCRIBE, "/news", b_, sender("b")));
  EXPECT_EQ(send(make_message(Message::BROADCAST, "/news"))->result_code(), Result::SUCCESS);
  EXPECT_EQ(sent(), (std::vector<std::string>{"b /news"}));

  // A dead connection is still removed by its own handle.
  const std::shared_ptr<int> gone = std::make_shared<int>(3);
  const connection_handle gone_handle = gone;
  ASSERT_TRUE(table_->subscribe(Message::SUBSCRIBE, "/lonely", gone_handle, sender("gone", true)));
  EXPECT_EQ(send(make_message(Message::BROADCAST, "/lonely"))->result_code(), Result::EXCEPTION);
  EXPECT_EQ(table_->remove_connection(gone_handle), 1u);
}

}  // namespace
}  // namespace vexo::api
