#pragma once
// Names the router's interfaces use without pulling in the generated protobuf headers: callers
// that build or read messages include "vexo/protocol/message.pb.h" themselves.

#include <memory>

namespace google::protobuf {
class Any;
class Message;
}  // namespace google::protobuf

namespace vexo::protocol {
class Message;
class RegistrationTokens;
class Routes;
enum Message_Verb : int;  // Message::Verb
}  // namespace vexo::protocol

namespace vexo::router {

class endpoint_base;
class future_result;
class message_queue;
class request;

using verb = protocol::Message_Verb;
// A message whose type is the payload type of a route; only its type is ever used.
using payload_prototype = std::shared_ptr<google::protobuf::Message>;

// How a sender wants its message carried (router::send). The defaults are every other sender's.
struct send_options {
  // The sender serves many clients and must never wait: a busy queue does not slow its push
  // (flow control slows only senders that may block).
  bool never_wait = false;
  // The sender set the origin from what it knows of the message's source: kept as given, also
  // when empty (otherwise an empty origin becomes the router's name).
  bool origin_given = false;
  // The completion is quick, never blocks and never calls into the router: it runs on the thread
  // that completes the request instead of the "router callback" queue.
  bool complete_inline = false;
  // Who sent the message, as the sender's own transport knows it (the API server: the client's
  // connection); every request made of the message carries it (request::sender). Empty for the
  // process's own messages.
  std::shared_ptr<const void> sender;
};

}  // namespace vexo::router
