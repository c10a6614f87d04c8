// GET "/routes": every route with its payload type, a JSON example and its endpoint, sorted by
// verb then path; declared broadcasts without endpoint; the answer when the router is gone.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "message_queue_impl.h"
#include "router_endpoint.h"
#include "router_fixture.h"
#include "router_impl.h"

namespace vexo::router::test {
namespace {

// The part of a route that can be compared as plain values. The JSON example is left out, and the
// tests parse it separately so that spacing and key order do not matter.
struct listed_route {
  int verb;
  std::string path;
  std::string payload;
  std::string endpoint;
  bool operator==(const listed_route& other) const {
    return verb == other.verb && path == other.path && payload == other.payload && endpoint == other.endpoint;
  }
};

// Lets gtest print readable rows when a comparison fails. The quotes make an empty payload or
// endpoint visible as ''.
std::ostream& operator<<(std::ostream& out, const listed_route& r) {
  return out << r.verb << " " << r.path << " '" << r.payload << "' '" << r.endpoint << "'";
}

// Blocks until the router answers, so call it after start(). The checks are EXPECT because gtest's
// ASSERT macros need a void function; on failure the caller still gets a Routes, which then fails
// its own comparison.
protocol::Routes ask_routes() {
  const auto answer = router::get_future("/routes")->get();
  EXPECT_TRUE(answer->succeeded()) << answer->result_what();
  protocol::Routes routes;
  EXPECT_TRUE(answer->unpack(routes));
  return routes;
}

// Keeps the order of the answer, so comparing the result with a vector checks the sorting as well
// as the contents.
std::vector<listed_route> listed(const protocol::Routes& routes) {
  std::vector<listed_route> out;
  for (const auto& r : routes.route()) out.push_back({r.verb(), r.path(), r.payload(), r.endpoint()});
  return out;
}

TEST(Routes, RouterAndADeclaredBroadcast) {
  router_scope scope;
  router::register_endpoint(std::make_shared<test_endpoint>("publisher", [](test_endpoint& e) {
    // Only declares the broadcast and its payload type. Nothing subscribes to "/news", so it is
    // listed with an empty endpoint, although "publisher" declared it.
    e.register_broadcast("/news", std::make_shared<protocol::RegistrationTokens>());
  }));
  scope->start();
  const protocol::Routes routes = ask_routes();
  EXPECT_EQ(listed(routes), (std::vector<listed_route>{{Message::GET, "/routes", "vexo.protocol.Routes", "router"},
                                                        {Message::BROADCAST, "/news", "vexo.protocol.RegistrationTokens", ""}}));
  // The example of "/routes" is an empty Routes with its list printed.
  EXPECT_EQ(nlohmann::json::parse(routes.route(0).example_json()), nlohmann::json::parse(R"({"route": []})"));
  EXPECT_EQ(nlohmann::json::parse(routes.route(1).example_json()), nlohmann::json::parse(R"({"tokens": []})"));
  scope->stop();
}

TEST(Routes, SortedByVerbThenPathWithAndWithoutPayloadType) {
  router_scope scope;
  router::register_endpoint(std::make_shared<test_endpoint>("many", [](test_endpoint& e) {
    e.register_set("/b", succeed(), std::make_shared<Message>());
    e.register_get("/z", succeed(), nullptr);
    e.register_remove("/a", succeed(), nullptr);
    // A subscription takes no payload type and is listed as a BROADCAST with its endpoint's name,
    // unlike a broadcast that is merely declared.
    e.register_subscription("/c", succeed());
    e.register_get("/a", succeed(), std::make_shared<protocol::Routes>());
  }));
  scope->start();
  const protocol::Routes routes = ask_routes();
  // The verbs come out as GET, SET, BROADCAST, REMOVE, which is neither alphabetical nor the order
  // of registration. Within GET the paths of both endpoints are interleaved: "/a" of many,
  // "/routes" of router, "/z" of many.
  EXPECT_EQ(listed(routes), (std::vector<listed_route>{{Message::GET, "/a", "vexo.protocol.Routes", "many"},
                                                        {Message::GET, "/routes", "vexo.protocol.Routes", "router"},
                                                        {Message::GET, "/z", "", "many"},
                                                        {Message::SET, "/b", "vexo.protocol.Message", "many"},
                                                        {Message::BROADCAST, "/c", "", "many"},
                                                        {Message::REMOVE, "/a", "", "many"}}));
  // Index 2 is GET "/z", registered with a null payload type. Its example is an empty string, not
  // "{}", so it must not be passed to the JSON parser.
  EXPECT_TRUE(routes.route(2).example_json().empty());
  const auto example = nlohmann::json::parse(routes.route(3).example_json());
  EXPECT_EQ(example["verb"], "INVALID") << "every primitive field is printed";
  EXPECT_EQ(example["msgId"], "");
  scope->stop();
}

TEST(Routes, RoutesAskedBeforeStartAreAnsweredAfterIt) {
  router_scope scope;
  const auto early = router::get_future("/routes");
  // The request is held, neither answered nor failed, while the router has not started, so this
  // short wait has to run out.
  EXPECT_FALSE(early->wait_for(20));
  scope->start();
  ASSERT_TRUE(early->wait_for(10000));
  EXPECT_TRUE(early->get()->succeeded());
  scope->stop();
}

TEST(Routes, RouterGoneIsAFault) {
  log_recorder recorder;
  auto core = std::make_shared<router_impl>("gone", router::options());
  auto endpoint = std::make_shared<router_endpoint>(core, core->create_message_queue("router"));
  // Drops the test's reference to the router. The fault below appears only if neither the endpoint
  // nor its queue keeps the router alive.
  core.reset();
  const auto asked = make_request(make_message(Message::GET, "/routes"), nullptr);
  // The handler is called directly, as no router is left to dispatch the request. It returns done
  // even on failure; the outcome is in the result code.
  EXPECT_EQ(endpoint->on_routes(asked), request::status::done);
  EXPECT_EQ(asked->result_code(), Result::FAULTED);
  EXPECT_EQ(asked->result_what(), "Router has disappeared in router_endpoint::on_routes()!\n");
}

}  // namespace
}  // namespace vexo::router::test
