// The local WebSocket client against Debian's python3-websockets server: subprotocols, text and
// binary frames (protobuf frames decoded by protoc), echoes through on_message, sends refused
// while not connected, the life cycle's refusals and the library's log entries. The reconnect
// cycle with its one-second waits is in slow/websocket_client_slow_test.cpp.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "LoggerTestUtil.h"
#include "protoc_peer.h"
#include "util_log.h"
#include "vexo/protocol/message.pb.h"
#include "websocket_peer.h"

namespace vexo::util {
namespace {

using ostrel::util::LoggerMgr;
using test::recorded_client;
using test::websocket_server;

struct frame_case {
  const char* name;
  std::int32_t format;
  std::int32_t opcode;
  // Takes the client as an argument because each row runs against a client of its own, made in the
  // loop.
  std::function<bool(websocket_client&)> send;
  nlohmann::json subprotocol;  // offered and taken; null for none
  bool binary;
  std::string data;  // the frame's payload as the server got it
};

vexo::protocol::Message settings_request() {
  vexo::protocol::Message message;
  message.set_msg_id("7");
  message.set_verb(vexo::protocol::Message::SET);
  message.set_path("/settings");
  // The length is explicit because the origin contains a zero byte: 3 + 1 + 4 = 8. Built from the
  // bare literal, the string would end after "hub".
  message.set_origin(std::string("hub\0tray", 8));
  return message;
}

TEST(WebsocketClient, SendsFramesInTheFormatsSubprotocolAndHandsOnEchoes) {
  // Three bytes and the five of " text" make 8. The first byte is zero, so without the length the
  // string would be empty. The zero and 0xff show that a binary payload passes unchanged.
  const std::string raw("\x00\x01\xff text", 8);
  // The rows pair a format with an opcode. The format decides the subprotocol and the opcode the
  // frame type, which is why raw bytes can go out in a binary frame under "json". Format -1 offers
  // nothing, and the server then reports a null subprotocol.
  const frame_case cases[] = {
      {"protobuf message", websocket_client::format_protobuf, websocket_client::opcode_binary,
       [](websocket_client& c) { return c.send(settings_request()); }, "protobuf", true,
       settings_request().SerializeAsString()},
      {"verb and path as JSON", websocket_client::format_json, websocket_client::opcode_text,
       [](websocket_client& c) { return c.send(vexo::protocol::Message::GET, "/routes"); }, "json", false,
       R"({"verb":"GET","path":"/routes"})"},
      {"raw bytes in a binary frame", websocket_client::format_json, websocket_client::opcode_binary,
       [&](websocket_client& c) { return c.send(raw); }, "json", true, raw},
      {"no format: no subprotocol", -1, websocket_client::opcode_text,
       [](websocket_client& c) { return c.send(std::string("plain")); }, nullptr, false, "plain"},
  };
  for (const frame_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per row starts with no events, so index 0 below is this row's own connection
    // and message.
    websocket_server server({"accept"});
    recorded_client client;
    client.client.set_port(server.port());
    // Set before start because the subprotocol is agreed in the opening handshake.
    client.client.set_format(c.format, c.opcode);
    EXPECT_EQ(client.client.get_format(), c.format);
    client.client.start();
    // A send before the connection is open returns false, so the test waits for the callback
    // first.
    ASSERT_TRUE(client.recorder.wait_for("open"));
    EXPECT_TRUE(c.send(client.client));
    ASSERT_TRUE(server.wait_for("message", 1));
    const auto opened = server.events("open");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["subprotocol"], c.subprotocol);
    const auto message = server.events("message")[0];
    EXPECT_EQ(message["binary"], c.binary);
    EXPECT_EQ(websocket_server::data(message), c.data);
    // The server echoes the frame back.
    ASSERT_TRUE(client.recorder.wait_for("message"));
    // Comparing the echo as well covers the receiving path: the payload reaches on_message with
    // its zero bytes intact.
    EXPECT_EQ(client.recorder.calls("message")[0].payload, c.data);
  }
}

TEST(WebsocketClient, ProtobufFramesAreTheEnvelopesWireForm) {
  websocket_server server({"accept"});
  recorded_client client;
  client.client.set_port(server.port());
  client.client.set_format(websocket_client::format_protobuf, websocket_client::opcode_binary);
  client.client.start();
  ASSERT_TRUE(client.recorder.wait_for("open"));
  vexo::protocol::Message reply;
  reply.set_msg_id("m1");
  reply.set_verb(vexo::protocol::Message::GET);
  reply.set_path("/routes");
  reply.mutable_result()->set_code(vexo::protocol::Result::CANCELLED);
  reply.mutable_result()->set_what("system is shutting down.");
  EXPECT_TRUE(client.client.send(reply));
  ASSERT_TRUE(server.wait_for("message", 1));
  // protoc decodes the bytes the server received using the message's descriptor, so the check
  // doesn't rely on this program's own parser. Its text names the enum values and shows the nested
  // result.
  EXPECT_EQ(vexo::protocol::test_support::protoc_decode(*vexo::protocol::Message::descriptor(),
                                                         websocket_server::data(server.events("message")[0])),
            "msg_id: \"m1\"\nverb: GET\npath: \"/routes\"\nresult {\n  code: CANCELLED\n  what: \"system is shutting "
            "down.\"\n}\n");
}

TEST(WebsocketClient, SendsNothingWhileNotConnected) {
  // One port per mode: port(0) refuses and port(1) accepts.
  websocket_server server({"refuse", "accept"});
  recorded_client client;
  client.client.set_format(websocket_client::format_json, websocket_client::opcode_text);
  // Not started yet, so there is no connection to send on.
  EXPECT_FALSE(client.client.send(std::string("before start")));

  client.client.set_port(server.port(0));
  client.client.start();
  ASSERT_TRUE(client.recorder.wait_for("fail"));
  EXPECT_FALSE(client.client.send(std::string("refused")));
  EXPECT_FALSE(client.client.send(vexo::protocol::Message::GET, "/refused"));
  client.client.stop();
  // The refused connection reports one "fail". Neither the refused sends nor the stop adds a
  // callback, and a connection that never opened gets no "close".
  EXPECT_EQ(client.recorder.kinds(), std::vector<std::string>({"fail"}));

  // Connected, then stopped: stop reports the close, and the connection cannot be used after it.
  recorded_client second;
  second.client.set_port(server.port(1));
  second.client.start();
  ASSERT_TRUE(second.recorder.wait_for("open"));
  EXPECT_TRUE(second.client.send(std::string("while open")));
  ASSERT_TRUE(server.wait_for("message", 1));
  second.client.stop();
  EXPECT_FALSE(second.client.send(std::string("after stop")));
  // Read right after stop without waiting, so the close callback must have run before stop
  // returned.
  const auto kinds = second.recorder.kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "close"), 1) << ::testing::PrintToString(kinds);
  EXPECT_EQ(kinds.back(), "close");
  // The server still has the single message "while open"; the send after the stop added none.
  EXPECT_EQ(server.events("message").size(), 1u);
}

TEST(WebsocketClient, StartsAndStopsOnceAndRefusesTheRest) {
  websocket_server server({"accept"});
  // Declared outside the inner block so that it also records what the client logs while being
  // destroyed.
  test::util_log log;
  {
    recorded_client client;
    client.client.set_port(server.port());
    // A stop before the first start is logged and ignored, and it doesn't use up the client's
    // single run: the start that follows still connects.
    client.client.stop();
    client.client.start();
    client.client.start();
    ASSERT_TRUE(client.recorder.wait_for("open"));
    client.client.stop();
    client.client.stop();
    client.client.start();  // refused: the client ran
  }
  // The entries follow the calls: the early stop, the second start, the second stop and the
  // destructor. The last start is missing here because it is logged as a warning, checked
  // separately below.
  EXPECT_EQ(log.messages(LoggerMgr::Info),
            std::vector<std::string>({"ignoring request to stop websocket client -> already stopped!\n",
                                      "ignoring request to start websocket client -> already started!\n",
                                      "ignoring request to stop websocket client -> already stopped!\n",
                                      // the destructor's stop
                                      "ignoring request to stop websocket client -> already stopped!\n"}));
  EXPECT_EQ(log.messages(LoggerMgr::Warning),
            std::vector<std::string>({"ignoring request to start websocket client -> it cannot run again after a stop!\n"}));
  // The server writes its events in its own process, so its record may come later than the
  // client's callback. One "open" shows that three calls to start made a single connection.
  ASSERT_TRUE(server.wait_for("open", 1));
  EXPECT_EQ(server.events("open").size(), 1u);
}

// The stop may arrive before, during or after the connection is made, and twenty rounds vary that
// moment. Callbacks aren't checked since their number depends on timing; the test passes when
// every stop and destructor returns.
TEST(WebsocketClient, AStopRightAfterTheStartEndsTheThread) {
  websocket_server server({"accept"});
  for (int i = 0; i < 20; ++i) {
    recorded_client client;
    client.client.set_port(server.port());
    client.client.start();
    client.client.stop();
  }
}

TEST(WebsocketClient, ACallbacksExceptionIsLoggedAndTheClientGoesOn) {
  websocket_server server({"accept"});
  test::util_log log(LoggerMgr::Error);
  // Declared before the client so that it is destroyed after it, as the client's callbacks still
  // use it.
  test::callback_recorder recorder;
  bool thrown = false;
  websocket_client client(recorder.on("open"),
                          [&](const std::string& payload) {
                            // Only the first echo throws, before it reaches the recorder. "first"
                            // is therefore never recorded, and the first recorded message is
                            // "second".
                            if (!thrown) {
                              thrown = true;
                              throw std::runtime_error("handler failed");
                            }
                            recorder.on_message()(payload);
                          },
                          recorder.on("close"), recorder.on("fail"));
  client.set_port(server.port());
  client.start();
  ASSERT_TRUE(recorder.wait_for("open"));
  EXPECT_TRUE(client.send(std::string("first")));
  ASSERT_TRUE(server.wait_for("message", 1));
  // Waiting for the entry makes sure the exception has been handled before the second message is
  // sent, so that message tests a client that has already recovered.
  ASSERT_TRUE(log.sink->WaitForPart("handler failed"));
  EXPECT_EQ(log.messages(LoggerMgr::Error).size(), 1u);
  EXPECT_TRUE(client.send(std::string("second")));
  ASSERT_TRUE(recorder.wait_for("message"));
  EXPECT_EQ(recorder.calls("message")[0].payload, "second");
  client.stop();
}

TEST(WebsocketClient, TheLibrarysErrorLogGoesToGlobalWithoutAccessEntries) {
  websocket_server server({"refuse", "accept"});
  // Its constructor sets the level of the process-wide logger, which also governs what reaches the
  // "global" sink below.
  test::util_log util(LoggerMgr::Development);
  ostrel::util::test::GlobalSink global("global");
  {
    // Each client lives in its own block, so it is stopped and destroyed before the entries are
    // read.
    recorded_client refused;
    refused.client.set_port(server.port(0));
    refused.client.start();
    ASSERT_TRUE(refused.recorder.wait_for("fail"));
  }
  {
    recorded_client accepted;
    accepted.client.set_port(server.port(1));
    accepted.client.start();
    ASSERT_TRUE(accepted.recorder.wait_for("open"));
    EXPECT_TRUE(accepted.client.send(std::string("x")));
    ASSERT_TRUE(accepted.recorder.wait_for("message"));
  }
  const auto written = global.Written();
  bool refusal_logged = false;
  for (const auto& record : written) {
    SCOPED_TRACE(record.message);
    // Only the error log's channels but devel, each at its own level.
    const std::pair<const char*, ostrel::util::ui32> channels[] = {
        {"[library] ", LoggerMgr::Debug}, {"[info] ", LoggerMgr::Info},     {"[warning] ", LoggerMgr::Warning},
        {"[error] ", LoggerMgr::Error},   {"[fatal] ", LoggerMgr::Error}};
    // rfind from position 0 matches a prefix only. An entry of a channel not listed, such as an
    // access entry, finds nothing and fails the assertion below.
    const auto channel = std::find_if(std::begin(channels), std::end(channels),
                                      [&](const auto& c) { return record.message.rfind(c.first, 0) == 0; });
    ASSERT_NE(channel, std::end(channels));
    EXPECT_EQ(record.level, channel->second);
    EXPECT_EQ(record.message.back(), '\n');
    if (record.message.find("refused") != std::string::npos) refusal_logged = true;
  }
  // Without this check an empty log would pass, since the loop would have nothing to test.
  EXPECT_TRUE(refusal_logged);
}

}  // namespace
}  // namespace vexo::util
