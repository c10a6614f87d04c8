/*
 * The outer shell of the WebSocket client: calls go to impl, which holds the state and does the
 * locking, using this object as its lock. The send overloads differ only in how they build the
 * payload, which is the given text, a serialized message or the output of protobuf::to_string.
 */
#include "vexo/util/websocket_client.h"

#include <utility>

#include "vexo/protocol/message.pb.h"
#include "vexo/util/protobuf.h"
#include "websocket_client_impl.h"

namespace vexo::util {

websocket_client::websocket_client(event_callback on_open, message_callback on_message, event_callback on_close,
                                   event_callback on_fail)
    : impl_(std::make_unique<impl>(*this, std::move(on_open), std::move(on_message), std::move(on_close),
                                   std::move(on_fail))) {}

// stop joins the client's thread, so its handlers are finished before the members are destroyed.
websocket_client::~websocket_client() { stop(); }

void websocket_client::start() { impl_->start(); }

void websocket_client::stop() { impl_->stop(); }

// A range of one port makes each reconnect try the same port.
void websocket_client::set_port(std::uint16_t port) { impl_->set_port_range(port, port); }

void websocket_client::set_port_range(std::uint16_t first, std::uint16_t last) { impl_->set_port_range(first, last); }

void websocket_client::set_format(std::int32_t format, std::int32_t frame_opcode) {
  impl_->set_format(format, frame_opcode);
}

std::int32_t websocket_client::get_format() { return impl_->get_format(); }

bool websocket_client::send(const std::string& text) { return impl_->send(text); }

bool websocket_client::send(const vexo::protocol::Message& message) {
  std::string wire;
  // A message that cannot be serialized is reported as unsent.
  if (!message.SerializeToString(&wire)) return false;
  return impl_->send(wire);
}

bool websocket_client::send(vexo::protocol::Message_Verb verb, const std::string& path) {
  vexo::protocol::Message message;
  message.set_verb(verb);
  message.set_path(path);
  return impl_->send(protobuf::to_string(message, false, false));
}

}  // namespace vexo::util
