// The endpoint proxy in front of a real API server in another process (api_test_server) and of
// a fake remote site that sends broken replies; its waiting queue on a clock of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FileTestUtil.h"
#include "free_port.h"
#include "ostrel/util/Timer.h"
#include "peer_process.h"
#include "router_fixture.h"
#include "vexo/protocol/util.pb.h"
#include "vexo/router/endpoint_websocket_proxy.h"
#include "vexo/util/dp_queue.h"

namespace vexo::router::test {
namespace {

using protocol::Routes;
using protocol::util::StringList;

StringList strings(const std::vector<std::string>& values) {
  StringList list;
  for (const std::string& value : values) list.add_values(value);
  return list;
}

std::vector<std::string> values_of(const std::shared_ptr<request>& answer) {
  StringList list;
  if (!answer || !answer->unpack(list)) return {};
  return {list.values().begin(), list.values().end()};
}

// The routes api_test_server's endpoint registers, as a local instance declares them.
std::unique_ptr<endpoint_base> site_endpoint() {
  return std::make_unique<test_endpoint>("site", [](test_endpoint& e) {
    e.register_get_set("/test/echo", succeed(), std::make_shared<StringList>());
    e.register_set("/test/broadcast", succeed(), std::make_shared<StringList>());
    e.register_broadcast("/test/news", std::make_shared<StringList>());
  });
}

// The process-wide router with the background queue (which re-arms the proxy's timer), stopped
// at the end as the service stops it, so that its endpoints go on this thread.
class proxy_scope {
 public:
  proxy_scope() { util::dp_queue::create_background(); }
  ~proxy_scope() {
    if (router->state_name() == "active") router->stop();
    router::destroy();
    util::dp_queue::destroy_background();
  }
  proxy_scope(const proxy_scope&) = delete;
  proxy_scope& operator=(const proxy_scope&) = delete;

  router_scope router;
};

// The answered request. One that takes longer than 20 s fails the test with an exception, so
// that no line after it reads a request that is not there.
std::shared_ptr<request> wait(const std::shared_ptr<future_result>& future) {
  if (!future->wait_for(20000)) throw std::runtime_error("no answer within 20 s");
  return future->get();
}

TEST(websocket_proxy, stands_in_for_the_endpoints_of_a_remote_site) {
  peer_process site(peer_process::api_server());
  proxy_scope scope;
  auto proxy = make_websocket_proxy(site.port(), site.port());
  proxy->harvest_routes(site_endpoint());
  collector news;
  router::register_endpoint(std::move(proxy));
  router::register_endpoint(std::make_shared<test_endpoint>("listener", [&news](test_endpoint& e) {
    e.register_subscription("/test/news", [&news](const std::shared_ptr<request>& r) {
      news.add(r);
      return r->complete_success();
    });
  }));
  // Sent before the site greets: it waits, and goes when the greeting comes.
  const std::shared_ptr<future_result> early = router::get_future("/test/echo", strings({"early"}));
  scope.router->start();

  const std::shared_ptr<request> first = wait(early);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->result_code(), Result::SUCCESS);
  EXPECT_EQ(values_of(first), std::vector<std::string>{"early"});
  const std::shared_ptr<request> set = wait(router::set_future("/test/echo", strings({"x", "y"})));
  EXPECT_EQ(values_of(set), (std::vector<std::string>{"x", "y"}));

  // The site's broadcast reaches the local subscriber once, with its payload.
  EXPECT_EQ(wait(router::set_future("/test/broadcast", strings({"hello"})))->result_code(), Result::SUCCESS);
  ASSERT_TRUE(news.wait(1));
  EXPECT_EQ(values_of(news.completed()[0]), std::vector<std::string>{"hello"});

  // The local router lists the harvested routes as the proxy's.
  Routes routes;
  ASSERT_TRUE(wait(router::get_future("/routes"))->unpack(routes));
  std::vector<std::string> listed;
  for (const Routes::Route& route : routes.route()) {
    listed.push_back(Message::Verb_Name(route.verb()) + " " + route.path() + " " + route.endpoint() + " " +
                     route.payload());
  }
  for (const char* expected : {"GET /test/echo endpoint_proxy vexo.protocol.util.StringList",
                               "SET /test/broadcast endpoint_proxy vexo.protocol.util.StringList",
                               "BROADCAST /test/news listener vexo.protocol.util.StringList"}) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), expected), listed.end()) << expected;
  }
  EXPECT_EQ(news.size(), 1u);
}

TEST(websocket_proxy, a_lost_site_completes_the_requests_written_to_it_unreachable) {
  peer_process site(peer_process::api_server());
  proxy_scope scope;
  auto proxy = make_websocket_proxy(site.port(), site.port());
  proxy->harvest_routes(site_endpoint());
  router::register_endpoint(std::move(proxy));
  scope.router->start();
  ASSERT_EQ(wait(router::get_future("/test/echo", strings({"up"})))->result_code(), Result::SUCCESS);

  ASSERT_TRUE(site.pause());
  const std::shared_ptr<future_result> written = router::get_future("/test/echo", strings({"late"}));
  EXPECT_FALSE(written->wait_for(300));
  site.kill_now();
  const std::shared_ptr<request> lost = wait(written);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->result_code(), Result::UNREACHABLE);
  EXPECT_EQ(lost->result_what(), "");
}

TEST(websocket_proxy, broken_replies_are_dropped_and_numbers_are_never_reused) {
  ostrel::util::test::TempDir folder;
  peer_process site(peer_process::fake_peer(folder.Path(), "site"));
  proxy_scope scope;
  auto proxy = make_websocket_proxy(site.port(), site.port());
  // Two endpoints declare GET /a: the first one's payload type stays.
  proxy->harvest_routes(std::make_unique<test_endpoint>("first", [](test_endpoint& e) {
    e.register_get("/a", succeed(), std::make_shared<StringList>());
    e.register_broadcast("/b", nullptr);
    e.register_subscription("/c", succeed());
  }));
  proxy->harvest_routes(std::make_unique<test_endpoint>("second", [](test_endpoint& e) {
    e.register_get("/a", succeed(), std::make_shared<Routes>());
  }));
  router::register_endpoint(std::move(proxy));
  scope.router->start();

  // Each answer ends the site's connection: the second request, made once the proxy saw the
  // close, waits for the next greeting and goes over a new connection.
  for (std::size_t round = 0; round < 2; ++round) {
    const std::shared_ptr<request> answer = wait(router::get_future("/a", strings({"q"})));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_code(), Result::SUCCESS) << round;
    ASSERT_TRUE(eventually([&] {
      return scope.router.recorder->count(util::logging::info, "endpoint_websocket_proxy::on_close()\n") == round + 1;
    }));
  }
  ASSERT_FALSE(site.wait_for("closed").empty());
  ASSERT_FALSE(site.wait_for("closed").empty());
  // Per connection one SUBSCRIBE, for the declared broadcast only; the numbers go on.
  std::vector<std::string> frames;
  std::vector<unsigned long> numbers;
  for (const std::string& line : site.seen()) {
    if (line.compare(0, 6, "frame ") != 0) continue;
    std::istringstream words(line);
    std::string frame, verb, path, id, origin;
    words >> frame >> verb >> path >> id >> origin;
    frames.push_back(verb + " " + path + " " + origin);
    if (verb == "GET") numbers.push_back(std::stoul(id));
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"SUBSCRIBE /b -", "GET /a updater", "SUBSCRIBE /b -", "GET /a updater"}));
  EXPECT_EQ(numbers, (std::vector<unsigned long>{1, 2}));

  const std::vector<std::string> errors = scope.router.recorder->texts(util::logging::error);
  const auto count = [&errors](const std::string& text) { return std::count(errors.begin(), errors.end(), text); };
  EXPECT_EQ(count("Received a reply whose msg_id is not a sequence number; dropped.\n"), 8);
  EXPECT_EQ(count("Received message with id 987654, but there's no request pending for it!\n"), 2);
  EXPECT_EQ(count("The response is empty!\n"), 2);
  EXPECT_EQ(count("The message has no msg_id field!\n"), 2);
  EXPECT_EQ(count("Failed to deserialize a frame of 12 bytes!\n"), 2);

  Routes routes;
  ASSERT_TRUE(wait(router::get_future("/routes"))->unpack(routes));
  std::vector<std::string> listed;
  for (const Routes::Route& route : routes.route()) {
    if (route.endpoint() == "endpoint_proxy") listed.push_back(Message::Verb_Name(route.verb()) + " " + route.path() + " " + route.payload());
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"GET /a vexo.protocol.util.StringList", "BROADCAST /c "}));
}

// A clock that moves only when the test says so.
class test_clock {
 public:
  endpoint_websocket_proxy::clock_function function() {
    return [this] { return start_ + std::chrono::milliseconds(now_ms_.load()); };
  }
  void set(std::chrono::seconds at) { now_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(at).count(); }

 private:
  const endpoint_websocket_proxy::clock::time_point start_ = endpoint_websocket_proxy::clock::now();
  std::atomic<std::int64_t> now_ms_{0};
};

struct no_alarm : ostrel::util::Timer::Callback {
  void Alarm(ostrel::util::Timer&) override {}
};

TEST(websocket_proxy, waiting_requests_expire_sixty_seconds_after_they_came) {
  using std::chrono::seconds;
  // The router holds the proxy, which reads the clock, until the scope ends.
  test_clock clock;
  proxy_scope scope;
  // Nothing listens on the port: nothing is ever written.
  const api::test::refusing_port nowhere;
  auto proxy = std::make_shared<endpoint_websocket_proxy>(nowhere.port(), nowhere.port(), clock.function());
  proxy->harvest_routes(std::make_unique<test_endpoint>("gone", [](test_endpoint& e) {
    e.register_get("/q", succeed(), nullptr);
  }));
  router::register_endpoint(proxy);
  scope.router->start();
  no_alarm none;
  ostrel::util::Timer alarm_source(none, "", false);

  const std::shared_ptr<future_result> at_0 = router::get_future("/q");
  ASSERT_TRUE(eventually([&] { return scope.router.recorder->count(util::logging::info, "Queueing up message (proxy not connected yet): [GET /q]\n") == 1; }));
  clock.set(seconds(30));
  const std::shared_ptr<future_result> at_30 = router::get_future("/q");
  ASSERT_TRUE(eventually([&] { return scope.router.recorder->count(util::logging::info, "Queueing up message (proxy not connected yet): [GET /q]\n") == 2; }));

  // The first alarm after 60 seconds returns the first request only.
  clock.set(seconds(61));
  proxy->Alarm(alarm_source);
  ASSERT_TRUE(at_0->wait_for(5000));
  EXPECT_EQ(at_0->get()->result_code(), Result::UNREACHABLE);
  EXPECT_EQ(at_0->get()->result_what(), "");
  EXPECT_FALSE(at_30->ready());

  // At its deadline exactly the second one is not late yet; the timer is armed again at once
  // (its deadline has come) and the proxy's own alarm returns it once the clock moves on.
  clock.set(seconds(90));
  proxy->Alarm(alarm_source);
  EXPECT_FALSE(at_30->wait_for(100));
  clock.set(seconds(91));
  ASSERT_TRUE(at_30->wait_for(10000));
  EXPECT_EQ(at_30->get()->result_code(), Result::UNREACHABLE);

  // What still waits when the router stops is answered too.
  const std::shared_ptr<future_result> left = router::get_future("/q");
  ASSERT_TRUE(eventually([&] { return scope.router.recorder->count(util::logging::info, "Queueing up message (proxy not connected yet): [GET /q]\n") == 3; }));
  scope.router->stop();
  proxy.reset();
  ASSERT_TRUE(left->wait_for(5000));
  EXPECT_EQ(left->get()->result_code(), Result::CANCELLED);
}

}  // namespace
}  // namespace vexo::router::test
