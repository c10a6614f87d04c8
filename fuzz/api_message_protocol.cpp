// Frames from the API's WebSocket clients, read as the server reads them: the first byte picks
// the form ("json" when even, "protobuf" when odd), the rest is the frame. A parsed message must
// serialize again, and the reply to an unparsable frame must always print as JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vexo/api/message_log_text.h"
#include "vexo/api/message_protocol.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/util/protobuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::shared_ptr<vexo::api::message_protocol> protocol =
      vexo::api::make_message_protocol(data[0] % 2 == 0 ? "json" : "protobuf");
  const std::string frame(reinterpret_cast<const char*>(data) + 1, size - 1);
  vexo::protocol::Message message;
  if (protocol->parse(frame, message)) {
    if (protocol->is_text() && protocol->serialize(message).empty()) std::abort();
    vexo::api::message_log_text(message);
    return 0;
  }
  vexo::protocol::Message reply;
  reply.set_verb(vexo::protocol::Message::OPTIONS);
  reply.set_path("INVALID_MESSAGE_RECEIVED");
  reply.mutable_result()->set_code(vexo::protocol::Result::INVALID_ARG);
  reply.mutable_result()->set_what(vexo::api::escaped_excerpt(frame));
  if (vexo::util::protobuf::to_string(reply, true, true).empty()) std::abort();
  return 0;
}
