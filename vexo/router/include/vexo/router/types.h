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

}  // namespace vexo::router
