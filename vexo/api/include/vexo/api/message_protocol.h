#pragma once
// The form of the messages on one client connection, chosen by its WebSocket subprotocol: turns a
// received frame into a vexo.protocol.Message (its payload typed by the route, never by what the
// client claims) and a Message into a frame. A new object is made for every message; objects are
// used by one thread at a time and hold only a read-only verb table.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "vexo/util/shared_object.h"

namespace vexo::protocol {
class Message;
}  // namespace vexo::protocol

namespace vexo::api {

class message_protocol : public util::shared_object<message_protocol> {
 public:
  message_protocol();
  ~message_protocol() override = default;

  // Fills message from the frame's text; false when it is not usable (message partly filled).
  virtual bool parse(const std::string& text, protocol::Message& message) = 0;
  // The frame's text; empty when the message cannot be written in this form, or its text would
  // pass max_size bytes (then it is not made).
  virtual std::string serialize(const protocol::Message& message, std::size_t max_size) = 0;
  virtual bool is_text() const = 0;
  virtual bool is_binary() const = 0;

  // "GET" ... "OPTIONS", or "invalid" for a verb without a name.
  std::string verb_to_string(std::int32_t verb) const;
  bool is_named(std::int32_t verb) const;

 private:
  // The process's one table.
  const std::map<std::int32_t, std::string>& verbs_;
};

// "protobuf" (exactly) gives the binary form; every other name the JSON form.
std::shared_ptr<message_protocol> make_message_protocol(const std::string& subprotocol);

}  // namespace vexo::api
