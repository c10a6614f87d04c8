#include "vexo/api/message_protocol_json.h"

#include <google/protobuf/descriptor.h>

#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <string_view>

#include "any_value.h"
#include "json_document.h"
#include "json_reader.h"
#include "json_text.h"
#include "log.h"
#include "memory_trim.h"
#include "ostrel/util/JSONNesting.h"
#include "payload_cost.h"
#include "payload_prototype.h"
#include "wire_price.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/util/protobuf.h"

namespace vexo::api {

namespace {

// The message as the protocol library reads the document's text: walked through reflection
// when it holds only what requests carry, else written out and read by the library.
bool read_document(const nlohmann::json& document, google::protobuf::Message& message,
                   bool case_insensitive_enum_parsing) {
  return read_json(document, message) ||
         util::protobuf::proto_from_json_string(document.dump(), &message, true, case_insensitive_enum_parsing);
}

}  // namespace

bool message_protocol_json::parse(const std::string& text, protocol::Message& message) {
  // Frames from C clients may carry a terminating zero; what follows it is not the message.
  const std::string_view frame(text.c_str());
  const memory_trim trim(frame.size());
  nlohmann::json document;
  nlohmann::json payload;
  bool has_payload = false;
  // What the document may hold, and then what the payload's message may.
  const std::size_t budget = payload_budget(frame.size());
  const auto refuse = [&](const std::string& why) {
    VEXO_API_ERROR("invalid json (%s)\n", why.c_str());
    // Its msgId read alone: an answer the server awaits fails at once all the same.
    const nlohmann::json msg_id = parse_json_member(frame, {"msgId", "msg_id"}, 1, budget);
    if (msg_id.is_string()) message.set_msg_id(msg_id.get_ref<const std::string&>());
    return false;
  };
  try {
    // Copying and walking the document recurse once per level: deeper text never gets there.
    if (ostrel::util::JSON::NestingDepth(frame, max_depth) > max_depth) {
      return refuse("nested deeper than " + std::to_string(max_depth) + " levels");
    }
    document = parse_json_document(frame, max_depth, budget);
    if (document.is_object()) {
      const auto member = document.find("payload");
      if (member != document.end()) {
        has_payload = true;
        payload = std::move(*member);
        document.erase(member);
        // The route decides the payload's type, never the client's "@type".
        if (payload.is_object()) payload.erase("@type");
      }
    }
  } catch (const std::exception& e) {
    return refuse(e.what());
  }

  if (!read_document(document, message, true)) {
    VEXO_API_ERROR("proto_from_json_string failure (%s)\n", message.GetTypeName().c_str());
    return false;
  }
  if (!is_named(message.verb()) || message.path().empty()) {
    VEXO_API_ERROR("%s", "invalid message\n");
    return false;
  }
  std::unique_ptr<google::protobuf::Message> prototype = route_payload_prototype(message);
  if (!prototype) {
    // The route declares no type to read it by: it would be lost. An empty one loses nothing.
    if (has_payload && !payload.is_null() && !(payload.is_object() && payload.empty())) {
      VEXO_API_ERROR("%s", "unexpected payload\n");
      return false;
    }
    return true;
  }
  if (has_payload) {
    const google::protobuf::Descriptor& type = *prototype->GetDescriptor();
    if (json_read_cost(payload, type, budget) > budget) {
      VEXO_API_ERROR("payload (%s) would hold more than %zu bytes as objects\n", type.full_name().c_str(), budget);
      return false;
    }
    if (!read_document(payload, *prototype, false)) {
      // The payload may hold secrets (a channel password): its size is logged, not its text.
      VEXO_API_ERROR("JsonStringToMessage payload failure (%s):\n%s\n", prototype->GetTypeName().c_str(),
                     ("<" + std::to_string(payload.dump().size()) + " bytes withheld>").c_str());
      return false;
    }
    message.mutable_payload()->PackFrom(*prototype);
    // Priced as the writer will price it.
    const wire_price price = price_wire(type, message.payload().value(), max_nesting - 1);
    if (!price.within_budget) {
      VEXO_API_ERROR("payload (%s) would hold more than %zu bytes as objects\n", type.full_name().c_str(),
                     payload_budget(message.payload().value().size()));
      return false;
    }
    // Packed again: the check may take the Any values nested in the prototype.
    if (!price.within_levels || !any_values_readable(*prototype, 1)) {
      VEXO_API_ERROR("payload (%s) nests messages deeper than %d levels, or holds an Any that cannot be read\n",
                     prototype->GetTypeName().c_str(), max_nesting);
      return false;
    }
  }
  return true;
}

std::string message_protocol_json::serialize(const protocol::Message& message, std::size_t max_size) {
  if (!is_named(message.verb()) || message.path().empty()) {
    VEXO_API_ERROR("%s", "invalid message\n");
    return std::string();
  }
  std::string text = json_text(message, max_size);
  if (text.empty()) {
    VEXO_API_ERROR("%s %s: cannot be written as JSON (its payload %s), or not within %zu bytes\n",
                   verb_to_string(message.verb()).c_str(), message.path().c_str(),
                   message.payload().type_url().c_str(), max_size);
  }
  return text;
}

}  // namespace vexo::api
