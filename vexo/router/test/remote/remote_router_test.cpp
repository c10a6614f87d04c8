// The satellite router against a real API server in another process (api_test_server) and
// against a fake peer that sends broken frames.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FileTestUtil.h"
#include "free_port.h"
#include "peer_process.h"
#include "remote_router_impl.h"
#include "router_fixture.h"
#include "vexo/protocol/api.pb.h"
#include "vexo/protocol/util.pb.h"
#include "vexo/util/websocket_client.h"

namespace vexo::router::test {
namespace {

using protocol::Routes;
using protocol::api::remote_router_connections;
using protocol::util::StringList;

StringList strings(const std::vector<std::string>& values) {
  StringList list;
  for (const std::string& value : values) list.add_values(value);
  return list;
}

Message with_payload(Message message, const google::protobuf::Message& payload) {
  message.mutable_payload()->PackFrom(payload);
  return message;
}

// A satellite named "agent" of the peer on port, serving GET /x (answering "from agent") and
// REMOVE /y, whose link changes are recorded.
class satellite {
 public:
  explicit satellite(std::uint16_t port) {
    router::options options;
    options.worker_threads = 4;
    options.service_id = "svc-1";
    impl = std::make_shared<remote_router_impl>("agent", options, port);
    endpoint = std::make_shared<test_endpoint>(
        "agent_endpoint",
        [](test_endpoint& e) {
          e.register_get(
              "/x", [](const std::shared_ptr<request>& r) { return r->complete(strings({"from agent", r->path()})); },
              std::make_shared<StringList>());
          e.register_remove("/y", succeed(), nullptr);
        },
        impl->create_message_queue("agent_endpoint"));
    impl->register_endpoint(endpoint);
    impl->set_connection_handler([this](bool up) {
      std::lock_guard<std::mutex> guard(link_mutex);
      link_changes.push_back(up);
    });
  }
  ~satellite() {
    if (!stopped) impl->stop();
  }

  std::shared_ptr<request> send(const Message& message) {
    const std::shared_ptr<future_result> future = impl->send_future(message);
    EXPECT_TRUE(future->wait_for(10000)) << message.path();
    return future->get();
  }
  bool connected() {
    return eventually([this] { return impl->is_connected(); });
  }

  // What the connection handler heard so far.
  std::vector<bool> link() {
    std::lock_guard<std::mutex> guard(link_mutex);
    return link_changes;
  }

  log_recorder recorder;
  std::shared_ptr<remote_router_impl> impl;
  std::shared_ptr<test_endpoint> endpoint;
  std::mutex link_mutex;
  std::vector<bool> link_changes;
  bool stopped = false;
};

// A log sink that runs hold on the first thread to log a line equal to text, before that thread
// goes on; it drops every line.
class holding_sink : public util::logging::sink_interface {
 public:
  holding_sink(std::string text, std::function<void()> hold) : text_(std::move(text)), hold_(std::move(hold)) {}

  void log_message(std::int32_t, const std::string& line) override {
    if (line == text_ && !held_.exchange(true)) hold_();
  }

 private:
  const std::string text_;
  const std::function<void()> hold_;
  std::atomic<bool> held_{false};
};

// A plain protobuf client of the peer's API server, as the hub's other processes are.
class peer_client {
 public:
  explicit peer_client(std::uint16_t port)
      : client_(nullptr, [this](const std::string& frame) { received(frame); }, nullptr, nullptr) {
    client_.set_port(port);
    client_.set_format(util::websocket_client::format_protobuf, util::websocket_client::opcode_binary);
    client_.start();
  }

  // The peer's answer to the message (msg_id "c-<n>"), or a message with result INVALID.
  Message ask(Message message) {
    message.set_msg_id("c-" + std::to_string(++asked_));
    EXPECT_TRUE(eventually([&] { return client_.send(message); }));
    Message answer;
    eventually([&] {
      std::lock_guard<std::mutex> guard(mutex_);
      for (const Message& each : answers_) {
        if (each.msg_id() == message.msg_id()) answer = each;
      }
      return answer.has_result();
    });
    return answer;
  }

 private:
  void received(const std::string& frame) {
    Message message;
    if (!message.ParseFromString(frame)) return;
    std::lock_guard<std::mutex> guard(mutex_);
    answers_.push_back(message);
  }

  std::mutex mutex_;
  std::vector<Message> answers_;
  int asked_ = 0;
  util::websocket_client client_;
};

TEST(remote_router, routes_locally_what_it_serves_and_forwards_the_rest_to_its_peer) {
  peer_process peer(peer_process::api_server());
  satellite agent(peer.port());
  agent.impl->start();
  ASSERT_TRUE(agent.connected());
  EXPECT_EQ(agent.link(), std::vector<bool>{true});

  struct case_t {
    Message message;
    std::int32_t code;
    std::string what;
    std::vector<std::string> echoed;
  };
  const std::vector<case_t> cases = {
      // Forwarded: answered by the peer's routes.
      {with_payload(make_message(Message::GET, "/test/echo"), strings({"a", "b"})), Result::SUCCESS, "", {"a", "b"}},
      {with_payload(make_message(Message::SET, "/test/echo"), strings({"c"})), Result::SUCCESS, "", {"c"}},
      {make_message(Message::GET, "/nowhere"), Result::NO_SUCH_PATH, "message path '/nowhere' not found.", {}},
      // Local: the satellite's own route, also for a verb it does not serve.
      {make_message(Message::GET, "/x"), Result::SUCCESS, "", {"from agent", "/x"}},
      {make_message(Message::SET, "/x"), Result::INVALID_ARG, "no handler for 'SET /x'.", {}},
  };
  for (const case_t& c : cases) {
    const std::shared_ptr<request> answer = agent.send(c.message);
    ASSERT_TRUE(answer) << c.message.path();
    EXPECT_EQ(answer->result_code(), c.code) << c.message.path();
    EXPECT_EQ(answer->result_what(), c.what) << c.message.path();
    StringList echoed;
    if (!c.echoed.empty() && answer->unpack(echoed)) {
      EXPECT_EQ(std::vector<std::string>(echoed.values().begin(), echoed.values().end()), c.echoed);
    } else {
      EXPECT_TRUE(c.echoed.empty()) << c.message.path();
    }
  }

  // The peer knows the satellite by its hello, and lists its announced routes among its own.
  remote_router_connections peers;
  ASSERT_TRUE(agent.send(make_message(Message::GET, "/remote_router_connections"))->unpack(peers));
  ASSERT_EQ(peers.connections_size(), 1);
  EXPECT_EQ(peers.connections(0).uid(), "agent");
  EXPECT_EQ(peers.connections(0).service_id(), "svc-1");
  Routes routes;
  ASSERT_TRUE(agent.send(make_message(Message::GET, "/routes"))->unpack(routes));
  std::vector<std::string> listed;
  for (const Routes::Route& route : routes.route()) listed.push_back(Message::Verb_Name(route.verb()) + " " + route.path());
  EXPECT_NE(std::find(listed.begin(), listed.end(), "GET agent/x"), listed.end());
  EXPECT_NE(std::find(listed.begin(), listed.end(), "GET /test/echo"), listed.end());

  // A client of the peer reaches the satellite's route through the peer, under the local path.
  peer_client client(peer.port());
  const Message answer = client.ask(make_message(Message::GET, "agent/x"));
  EXPECT_EQ(answer.result().code(), Result::SUCCESS);
  StringList from_agent;
  ASSERT_TRUE(answer.payload().UnpackTo(&from_agent));
  EXPECT_EQ(from_agent.values(0), "from agent");
  EXPECT_EQ(from_agent.values(1), "/x");

  // Stopped, the satellite's routes are gone from the peer.
  agent.impl->stop();
  agent.stopped = true;
  EXPECT_TRUE(eventually([&] {
    return client.ask(make_message(Message::GET, "agent/x")).result().code() == Result::NO_SUCH_PATH;
  }));
}

TEST(remote_router, a_lost_peer_completes_the_requests_written_to_it_unreachable) {
  peer_process peer(peer_process::api_server());
  satellite agent(peer.port());
  agent.impl->start();
  ASSERT_TRUE(agent.connected());

  // The peer stops reading: the request is written and waits for an answer that never comes.
  ASSERT_TRUE(peer.pause());
  const std::shared_ptr<future_result> waiting =
      agent.impl->send_future(with_payload(make_message(Message::GET, "/test/echo"), strings({"late"})));
  EXPECT_FALSE(waiting->wait_for(300));
  peer.kill_now();

  ASSERT_TRUE(waiting->wait_for(10000));
  EXPECT_EQ(waiting->get()->result_code(), Result::UNREACHABLE);
  EXPECT_TRUE(eventually([&] { return !agent.impl->is_connected(); }));
  EXPECT_EQ(agent.link().at(0), true);
  EXPECT_EQ(agent.link().at(1), false);
  // Without the peer, local routes still work and the rest fails at once.
  EXPECT_EQ(agent.send(make_message(Message::GET, "/x"))->result_code(), Result::SUCCESS);
  const std::shared_ptr<request> unsent = agent.send(make_message(Message::GET, "/test/echo"));
  EXPECT_EQ(unsent->result_code(), Result::INVALID_ARG);
  EXPECT_EQ(unsent->result_what(), "Websocket lib returned error state.");
}

TEST(remote_router, a_future_held_back_before_start_is_forwarded_to_the_peer) {
  peer_process peer(peer_process::api_server());
  satellite agent(peer.port());
  // The endpoint's start ends only once the hello went to the peer, so the link is open when the
  // held-back messages go.
  agent.endpoint->start_handler = [&agent](const std::shared_ptr<request>& life) {
    EXPECT_TRUE(eventually([&] {
      return agent.recorder->contains(util::logging::info,
                                      "Q(websocket_request_queue): handled  [BROADCAST /remote_router_hello]\n");
    }));
    return life->complete_success();
  };
  const std::shared_ptr<future_result> early =
      agent.impl->send_future(with_payload(make_message(Message::GET, "/test/echo"), strings({"early"})));
  agent.impl->start();

  ASSERT_TRUE(early->wait_for(10000));
  EXPECT_EQ(early->get()->result_code(), Result::SUCCESS);
  StringList echoed;
  ASSERT_TRUE(early->get()->unpack(echoed));
  EXPECT_EQ(echoed.values(0), "early");
}

TEST(remote_router, without_a_peer_only_local_routes_answer) {
  const api::test::refusing_port nowhere;
  satellite agent(nowhere.port());
  agent.impl->start();
  struct case_t {
    Message message;
    std::int32_t code;
    std::string what;
  };
  const std::vector<case_t> cases = {
      {make_message(Message::GET, "/elsewhere"), Result::INVALID_ARG, "Websocket lib returned error state."},
      {make_message(Message::REMOVE, "/y"), Result::SUCCESS, ""},
      {make_message(Message::SUBSCRIBE, "/elsewhere"), Result::INVALID_ARG, "message invalid!"},
  };
  for (const case_t& c : cases) {
    const std::shared_ptr<request> answer = agent.send(c.message);
    EXPECT_EQ(answer->result_code(), c.code) << c.message.path();
    EXPECT_EQ(answer->result_what(), c.what) << c.message.path();
  }
  collector sent;
  agent.impl->send(make_message(Message::BROADCAST, "/elsewhere"), sent.callback(), send_options());
  ASSERT_TRUE(sent.wait(1));
  EXPECT_EQ(sent.completed()[0]->result_code(), Result::INVALID_ARG);
  EXPECT_EQ(sent.completed()[0]->result_what(), "Websocket lib returned error state.");
  EXPECT_FALSE(agent.impl->is_connected());
  // Each failed attempt is told as a lost link.
  for (const bool up : agent.link()) EXPECT_FALSE(up);
}

TEST(remote_router, a_failed_attempt_to_reach_the_peer_leaves_the_request_being_written_to_fail_as_unsent) {
  const api::test::refusing_port nowhere;
  satellite agent(nowhere.port());
  agent.impl->start();
  // Behind the announcements of start on the link's queue: they have failed once this is answered.
  EXPECT_EQ(agent.send(make_message(Message::GET, "/elsewhere"))->result_code(), Result::INVALID_ARG);
  // The broadcast's write fails, and its handler is held there until two more attempts have
  // failed: the first of them has met the broadcast in its handler and has been dealt with whole.
  std::atomic<bool> held_through_two{false};
  const auto gate = std::make_shared<holding_sink>("Websocket lib returned error.\n", [&] {
    const std::size_t told = agent.link().size();
    held_through_two = eventually([&] { return agent.link().size() >= told + 2; });
  });
  log().set_sink(gate);
  collector sent;
  agent.impl->send(make_message(Message::BROADCAST, "/elsewhere"), sent.callback(), send_options());
  ASSERT_TRUE(sent.wait(1));
  // Nothing was written to an attempt that never opened: refused as unsent, not as unreachable.
  EXPECT_TRUE(held_through_two);
  EXPECT_EQ(sent.completed()[0]->result_code(), Result::INVALID_ARG);
  EXPECT_EQ(sent.completed()[0]->result_what(), "Websocket lib returned error state.");
}

TEST(remote_router, peer_frames_that_carry_a_result_already_neither_hold_the_queue_nor_stop) {
  const api::test::refusing_port nowhere;
  satellite agent(nowhere.port());
  agent.impl->start();
  for (Message frame : {make_message(Message::GET, "agent/x"), make_message(Message::REMOVE, "/y")}) {
    frame.set_origin("peer");
    frame.mutable_result()->set_code(Result::SUCCESS);
    agent.impl->on_router_message(frame.SerializeAsString());
  }
  // Behind those on the endpoint's queue.
  const std::shared_ptr<future_result> local = agent.impl->send_future(make_message(Message::GET, "/x"));
  const bool served = local->wait_for(10000);
  // A queue held for ever would hold stop for ever: the test fails instead of hanging.
  agent.stopped = !served;
  ASSERT_TRUE(served);
  EXPECT_EQ(local->get()->result_code(), Result::SUCCESS);
  EXPECT_EQ(agent.recorder->count(util::logging::info, "Q(agent_endpoint): handling [GET /x]\n"), 1u);
  agent.impl->stop();
  agent.stopped = true;
}

TEST(remote_router, broken_frames_from_the_peer_are_dropped_and_the_router_goes_on) {
  ostrel::util::test::TempDir folder;
  peer_process peer(peer_process::fake_peer(folder.Path(), "router", "agent"));
  satellite agent(peer.port());
  agent.impl->start();

  ASSERT_EQ(peer.wait_for("answered"), "answered SUCCESS");
  ASSERT_TRUE(agent.connected());
  // Nothing of what did not name a local route was answered.
  for (const std::string& line : peer.seen()) {
    EXPECT_EQ(line.find(" bad-"), std::string::npos) << line;
    EXPECT_EQ(line.find("no-such-request"), std::string::npos) << line;
  }
  EXPECT_TRUE(agent.recorder->contains(util::logging::error, "Failed to parse router message (17 bytes)\n"));
  EXPECT_EQ(agent.recorder->count(util::logging::error, "Dropping GET from the peer: the path does not name this router\n"),
            3u);
  EXPECT_EQ(agent.send(make_message(Message::GET, "/x"))->result_code(), Result::SUCCESS);
  // A peer's answer must carry a result code; one without is no answer, and the request does
  // not stay open.
  const std::shared_ptr<request> uncoded = agent.send(make_message(Message::GET, "/no-code"));
  EXPECT_EQ(uncoded->result_code(), Result::INVALID_ARG);
  EXPECT_EQ(uncoded->result_what(), "answer without a result code.");
}

}  // namespace
}  // namespace vexo::router::test
