// Envelope text from the API's clients, parsed as the API server does (unknown members ignored,
// enum names without case); what parses must print and parse again to the same message.

#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vexo/protocol/message.pb.h"
#include "vexo/util/protobuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string json(reinterpret_cast<const char*>(data), size);
  vexo::protocol::Message message;
  if (!vexo::util::protobuf::proto_from_json_string(json, &message, true, true)) return 0;
  const std::string printed = vexo::util::protobuf::to_string(message, true, true);
  if (printed.empty()) return 0;
  vexo::protocol::Message again;
  if (!vexo::util::protobuf::proto_from_json_string(printed, &again, false, false) ||
      !google::protobuf::util::MessageDifferencer::Equals(message, again)) {
    std::abort();
  }
  return 0;
}
