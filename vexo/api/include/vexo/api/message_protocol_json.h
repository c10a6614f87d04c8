#pragma once
// The "json" form: one text frame holding the envelope as JSON with the payload as an object;
// envelope enum names are matched without case, payload ones exactly. One thread at a time.

#include "vexo/api/message_protocol.h"

namespace vexo::api {

class message_protocol_json : public message_protocol {
 public:
  bool parse(const std::string& text, protocol::Message& message) override;
  std::string serialize(const protocol::Message& message) override;
  bool is_text() const override { return true; }
  bool is_binary() const override { return false; }
};

}  // namespace vexo::api
