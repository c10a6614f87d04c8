#pragma once
// The "json" form: one text frame holding the envelope as JSON with the payload as an object;
// envelope enum names are matched without case, payload ones exactly. Text nesting arrays and
// objects deeper than max_depth (the envelope counts as one level), or whose document would hold
// more than the budget of the frame's size (payload_cost.h), is refused before it is read, and
// so is a payload whose objects would (priced against the route's type); a payload whose messages
// nest past max_nesting counted across its Any values, or whose Any values the writer would
// refuse (any_value.h), once it is read. A frame refused before it is read keeps its msgId, read
// alone from the text. A message that cannot be written as JSON (json_text.h) gives no text, and
// an error line. One thread at a time.

#include <cstddef>

#include "vexo/api/message_protocol.h"

namespace vexo::api {

class message_protocol_json : public message_protocol {
 public:
  // The protocol library's own bound on nested messages.
  static constexpr std::size_t max_depth = 100;

  bool parse(const std::string& text, protocol::Message& message) override;
  std::string serialize(const protocol::Message& message, std::size_t max_size) override;
  bool is_text() const override { return true; }
  bool is_binary() const override { return false; }
};

}  // namespace vexo::api
