#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "envelope_chain.h"
#include "peak_memory.h"
#include "vexo/api/message_log_text.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/protocol/updates.pb.h"
#include "vexo/protocol/util.pb.h"

namespace vexo::api {
namespace {

using protocol::Message;

TEST(message_log_text, secrets_of_payloads_are_redacted) {
  protocol::updates::Channel channel;
  channel.set_name("beta");
  channel.set_password("hunter2");
  protocol::updates::Depot depot;
  depot.set_name("drivers");
  depot.set_key("00112233445566778899aabbccddeeff");
  depot.set_iv("0102030405060708");
  protocol::updates::ContentRequest content;
  content.set_local_url("http://127.0.0.1:9180/x");
  content.set_content("secret body");

  // A bytes field prints in Base64: "PHJlZGFjdGVkPg==" is "<redacted>".
  const std::tuple<const google::protobuf::Message*, const char*, const char*> cases[] = {
      {&channel, "\"beta\"", "redacted"},
      {&depot, "\"drivers\"", "redacted"},
      {&content, "http://127.0.0.1:9180/x", "PHJlZGFjdGVkPg=="}};
  for (const auto& [payload, kept, marker] : cases) {
    SCOPED_TRACE(payload->GetTypeName());
    Message message;
    message.set_verb(Message::SET);
    message.set_path("/updates/x");
    message.mutable_payload()->PackFrom(*payload);
    const std::string text = message_log_text(message);
    EXPECT_NE(text.find(kept), std::string::npos) << text;
    EXPECT_NE(text.find(marker), std::string::npos) << text;
    for (const char* secret : {"hunter2", "00112233", "0102030405060708", "c2VjcmV0IGJvZHk="}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    // The message itself keeps its secrets.
    EXPECT_EQ(message.payload().value(), payload->SerializeAsString());
  }
}

// A payload may hold envelopes whose payloads hold secrets (a peer's route may carry the envelope
// itself): their secrets are redacted at any depth, in a map of them too.
TEST(message_log_text, secrets_of_payloads_nested_in_payloads_are_redacted) {
  protocol::updates::Channel channel;
  channel.set_name("beta");
  channel.set_password("hunter2");
  Message innermost;
  innermost.set_path("/inner");
  innermost.mutable_payload()->PackFrom(channel);
  Message inner;
  inner.set_path("/outer");
  inner.mutable_payload()->PackFrom(innermost);
  Message message;
  message.set_verb(Message::GET);
  message.set_path("/peer/envelope");
  message.mutable_payload()->PackFrom(inner);
  const std::string text = message_log_text(message);
  EXPECT_NE(text.find("\"beta\""), std::string::npos) << text;
  EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

TEST(message_log_text, long_messages_are_cut) {
  Message message;
  message.set_verb(Message::GET);
  message.set_path("/" + std::string(3000, 'p'));
  EXPECT_EQ(message_log_text(message).size(), 1024u);
}

// The line costs its excerpt, not the whole text: a payload that does not read is left out, one
// that nests far past the bound is written as far as the line goes; a payload whose text is six
// times its size is not written whole to be cut.
TEST(message_log_text, costs_what_the_line_shows) {
  Message unreadable;
  ASSERT_TRUE(unreadable.ParseFromString(test::envelope_of_unreadable_audio()));
  Message chain;
  ASSERT_TRUE(chain.ParseFromString(test::envelope_chain(20000, "bottom")));
  // (message, what its line shows)
  const std::pair<const Message*, const char*> cases[] = {{&unreadable, "\"path\": \"/audio\""},
                                                          {&chain, "\"payload\": {"}};
  for (const auto& [message, shown] : cases) {
    const std::string text = message_log_text(*message);
    EXPECT_NE(text.find(shown), std::string::npos) << text;
    EXPECT_LE(text.size(), 1024u);
  }
  protocol::util::StringList controls;
  controls.add_values(std::string(8 << 20, '\x01'));
  Message large;
  large.set_verb(Message::SET);
  large.set_path("/large");
  large.mutable_payload()->PackFrom(controls);
  std::size_t size = 0;
  const std::size_t growth = test::resident_peak_growth([&] { size = message_log_text(large).size(); });
  EXPECT_EQ(size, 1024u);
  if (test::memory_measured()) {
    EXPECT_LT(growth, 6 * controls.values(0).size());
  }
}

TEST(escaped_excerpt, keeps_printable_ascii_and_escapes_the_rest) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {std::string("a\0b", 3), "a"},
      {"\xff\xfe\\\n\x7f", "\\xff\\xfe\\\\\\x0a\\x7f"},
      {"\xc3\xa9", "\\xc3\\xa9"},
      {std::string(300, 'x'), std::string(256, 'x') + "..."},
  };
  for (const auto& [text, excerpt] : cases) EXPECT_EQ(escaped_excerpt(text), excerpt);
  EXPECT_EQ(escaped_excerpt("abcdef", 3), "abc...");
}

}  // namespace
}  // namespace vexo::api
