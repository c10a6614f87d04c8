/*
 * Starts from protobuf text format to build a reference message, prints it, then parses the
 * expected JSON, not the printed one, into a second message, so a printing error and a parsing
 * error show up separately.
 */
#include "json_mapping.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "schema_check.h"

namespace vexo::protocol::test_support {

void expect_json_mapping(const json_mapping_case& c) {
  SCOPED_TRACE(c.name);
  auto message = new_message(c.type);
  ASSERT_NE(message, nullptr);
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.text, message.get())) << c.text;
  EXPECT_EQ(to_json(*message, c.print_defaults), c.json);

  auto parsed = new_message(c.type);
  const auto status = from_json(c.json, parsed.get());
  // Stops this case on a parse error, because comparing a half-filled message would only add a
  // misleading second failure.
  ASSERT_TRUE(status.ok()) << status.ToString();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*parsed, *message)) << parsed->DebugString();
}

bool parse_json_ignoring_unknown(const std::string& json, google::protobuf::Message* message) {
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  return google::protobuf::util::JsonStringToMessage(json, message, options).ok();
}

}  // namespace vexo::protocol::test_support
