#include "vexo/api/message_protocol_json.h"

#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>

#include "json_text.h"
#include "log.h"
#include "ostrel/util/JSONNesting.h"
#include "payload_prototype.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/util/protobuf.h"

namespace vexo::api {

bool message_protocol_json::parse(const std::string& text, protocol::Message& message) {
  std::string payload_text;
  std::string envelope_text;
  try {
    // Frames from C clients may carry a terminating zero; what follows it is not the message.
    const std::string json_text = text.substr(0, std::strlen(text.c_str()));
    // Copying and writing the document recurse once per level: deeper text never gets there.
    if (ostrel::util::JSON::NestingDepth(json_text, max_depth) > max_depth) {
      VEXO_API_ERROR("invalid json (nested deeper than %zu levels)\n", max_depth);
      return false;
    }
    nlohmann::json document = nlohmann::json::parse(json_text, nullptr, true, false);
    if (document.is_object() && document.contains("payload")) {
      nlohmann::json payload = document["payload"];
      // The route decides the payload's type, never the client's "@type".
      if (payload.is_object()) payload.erase("@type");
      payload_text = payload.dump();
      document.erase("payload");
    }
    envelope_text = document.dump();
  } catch (const std::exception& e) {
    VEXO_API_ERROR("invalid json (%s)\n", e.what());
    return false;
  }

  if (!util::protobuf::proto_from_json_string(envelope_text, &message, true, true)) {
    VEXO_API_ERROR("proto_from_json_string failure (%s)\n", message.GetTypeName().c_str());
    return false;
  }
  if (!is_named(message.verb()) || message.path().empty()) {
    VEXO_API_ERROR("%s", "invalid message\n");
    return false;
  }
  std::unique_ptr<google::protobuf::Message> prototype = route_payload_prototype(message);
  if (!prototype) {
    if (message.has_payload()) {
      VEXO_API_ERROR("%s", "unexpected payload\n");
      return false;
    }
    return true;
  }
  if (!payload_text.empty()) {
    if (!util::protobuf::proto_from_json_string(payload_text, prototype.get(), true, false)) {
      // The payload may hold secrets (a channel password): its size is logged, not its text.
      VEXO_API_ERROR("JsonStringToMessage payload failure (%s):\n%s\n", prototype->GetTypeName().c_str(),
                     ("<" + std::to_string(payload_text.size()) + " bytes withheld>").c_str());
      return false;
    }
    message.mutable_payload()->PackFrom(*prototype);
  }
  return true;
}

std::string message_protocol_json::serialize(const protocol::Message& message) {
  if (!is_named(message.verb()) || message.path().empty()) {
    VEXO_API_ERROR("%s", "invalid message\n");
    return std::string();
  }
  return json_text(message);
}

}  // namespace vexo::api
