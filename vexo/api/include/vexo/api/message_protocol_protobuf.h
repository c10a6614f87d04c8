#pragma once
// The "protobuf" form: one binary frame holding the envelope's binary encoding with the payload
// as a packed Any of the route's payload type; envelope and payload are each priced before they
// are read (any_value.h), and refused when their objects would cost past the budget of their size
// or nest past the protocol library's bound of 100 nested messages or groups; a payload is
// refused when a string in it is not UTF-8, an Any in it does not resolve or read, or messages
// nest past max_nesting counted across its Any values: what is taken can also be written as JSON.
// Logs nothing. One thread at a time.

#include "vexo/api/message_protocol.h"

namespace vexo::api {

class message_protocol_protobuf : public message_protocol {
 public:
  bool parse(const std::string& text, protocol::Message& message) override;
  std::string serialize(const protocol::Message& message, std::size_t max_size) override;
  bool is_text() const override { return false; }
  bool is_binary() const override { return true; }
};

}  // namespace vexo::api
