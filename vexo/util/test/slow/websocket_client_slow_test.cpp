// The WebSocket client's reconnect cycle at its real pace (a second between attempts) against
// Debian's python3-websockets: the ports of the range are tried in order, wrapping to the first,
// through refused connections, refused handshakes and a close by the server.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "websocket_peer.h"

namespace vexo::util {
namespace {

using test::recorded_client;
using test::websocket_server;

TEST(WebsocketClientReconnect, WalksThePortRangeInOrderASecondApart) {
  websocket_server server({"refuse", "reject", "accept"});
  recorded_client client;
  client.client.set_port_range(server.port(0), server.port(2));
  client.client.set_format(websocket_client::format_json, websocket_client::opcode_text);
  client.client.start();
  ASSERT_TRUE(client.recorder.wait_for("open"));
  // The server closes the connection when asked; the client starts over at the first port.
  EXPECT_TRUE(client.client.send(std::string("close")));
  ASSERT_TRUE(client.recorder.wait_for("open", 2));
  client.client.stop();

  // Refused at the first port, refused handshake at the second, open at the third; twice.
  const std::vector<std::string> cycle = {"fail", "fail", "open"};
  std::vector<std::string> expected = cycle;
  expected.push_back("close");
  expected.insert(expected.end(), cycle.begin(), cycle.end());
  expected.push_back("close");  // stop, with the second connection open
  EXPECT_EQ(client.recorder.kinds(), expected);

  // The server logs an open after its handshake answer, so it may come after the client's.
  ASSERT_TRUE(server.wait_for("open", 2));
  std::vector<std::pair<std::string, int>> seen;
  for (const auto& event : server.events()) {
    if (event["event"] == "rejected" || event["event"] == "open") seen.emplace_back(event["event"], event["port"]);
  }
  const std::vector<std::pair<std::string, int>> walked = {
      {"rejected", server.port(1)}, {"open", server.port(2)}, {"rejected", server.port(1)}, {"open", server.port(2)}};
  EXPECT_EQ(seen, walked);

  // Each attempt after a failure or a close waits a second.
  const auto calls = client.recorder.calls();
  for (std::size_t i = 1; i < calls.size(); ++i) {
    if (calls[i].kind == "close") continue;
    SCOPED_TRACE(std::to_string(i) + ": " + calls[i - 1].kind + " -> " + calls[i].kind);
    EXPECT_GE(calls[i].time - calls[i - 1].time, std::chrono::milliseconds(1000));
  }
}

}  // namespace
}  // namespace vexo::util
