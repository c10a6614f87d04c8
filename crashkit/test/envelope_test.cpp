#include "crashkit/envelope.h"

#include <gtest/gtest.h>

#include <string>

namespace crashkit {
namespace {

using namespace std::string_literals;

TEST(Envelope, WritesHeaderLinesLengthsAndRawPayloads) {
  envelope report = envelope::for_event(value{{"event_id", "abc"}, {"level", "info"}},
                                        value{{"name", "crashkit"}});
  report.add_attachment("settings.db", "a\nb\0c"s);
  EXPECT_EQ(report.event_id(), "abc");
  EXPECT_EQ(
      report.serialize(),
      "{\"event_id\":\"abc\",\"sdk\":{\"name\":\"crashkit\"}}\n"
      "{\"length\":33,\"type\":\"event\"}\n"
      "{\"event_id\":\"abc\",\"level\":\"info\"}\n"
      "{\"attachment_type\":\"event.attachment\",\"content_type\":\"application/octet-stream\","
      "\"filename\":\"settings.db\",\"length\":5,\"type\":\"attachment\"}\n"
      "a\nb\0c\n"s);
}

TEST(Envelope, ReadsTheFormsTheProtocolAllows) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t items;
    std::string last_payload;
  };
  const Case cases[] = {
      {"header only", "{}", 0, ""},
      {"header and line end", "{}\n", 0, ""},
      {"payload runs to the line end without length", "{}\n{\"type\":\"event\"}\n{\"a\":1}\n", 1,
       "{\"a\":1}"},
      {"payload without length at the very end", "{}\n{\"type\":\"event\"}\n{\"a\":1}", 1,
       "{\"a\":1}"},
      {"no line end after the last payload", "{}\n{\"type\":\"x\",\"length\":2}\nab", 1, "ab"},
      {"empty payload", "{}\n{\"type\":\"x\",\"length\":0}\n\n", 1, ""},
      {"payload with line ends and zeros", "{}\n{\"type\":\"x\",\"length\":4}\n\n\0\n\n\n"s, 1,
       "\n\0\n\n"s},
      {"two items", "{}\n{\"type\":\"a\",\"length\":1}\nx\n{\"type\":\"b\"}\nyz\n", 2, "yz"},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::optional<envelope> parsed = envelope::parse(c.bytes, &error);
    ASSERT_TRUE(parsed) << c.name << ": " << error;
    ASSERT_EQ(parsed->items.size(), c.items) << c.name;
    if (c.items > 0) {
      EXPECT_EQ(parsed->items.back().payload, c.last_payload) << c.name;
      EXPECT_FALSE(parsed->items.back().header.contains("length")) << c.name;
    }
  }
}

TEST(Envelope, RefusesMalformedBytes) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"header not JSON", "nope\n"},
      {"header not an object", "[1]\n"},
      {"item header not an object", "{}\n\"x\"\nab\n"},
      {"item without type", "{}\n{\"length\":1}\nx\n"},
      {"empty type", "{}\n{\"type\":\"\"}\nx\n"},
      {"length beyond the end", "{}\n{\"type\":\"x\",\"length\":9}\nab\n"},
      {"negative length", "{}\n{\"type\":\"x\",\"length\":-1}\n\n"},
      {"fractional length", "{}\n{\"type\":\"x\",\"length\":1.5}\nab\n"},
      {"text length", "{}\n{\"type\":\"x\",\"length\":\"1\"}\na\n"},
      {"no line end after a payload", "{}\n{\"type\":\"x\",\"length\":1}\nab\n"},
      {"item header without line end", "{}\n{\"type\":\"x\"}"},
      {"nesting too deep",
       "{}\n{\"type\":\"x\",\"a\":" + std::string(64, '[') + std::string(64, ']') + "}\nab\n"},
      {"blank line where an item starts", "{}\n\n"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(envelope::parse(c.bytes, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(Envelope, ReadsBackWhatItWrites) {
  envelope report =
      envelope::for_event(value{{"event_id", "00ff"}, {"message", "line\nbreak"}}, value::object());
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  report.add_attachment("blob.bin", binary);
  report.add_attachment("empty.txt", "");
  const std::optional<envelope> parsed = envelope::parse(report.serialize());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, report);
}

}  // namespace
}  // namespace crashkit
