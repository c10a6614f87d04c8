/*
 * Picks the JSON or protobuf protocol for a subprotocol name, and backs the base class's verb
 * lookups with one table of numbers and names.
 */
#include "vexo/api/message_protocol.h"

#include "vexo/api/message_protocol_json.h"
#include "vexo/api/message_protocol_protobuf.h"

namespace vexo::api {

namespace {

// Made once: a protocol object is made for every message.
const std::map<std::int32_t, std::string>& verb_names() {
  static const std::map<std::int32_t, std::string> names{{1, "GET"},       {2, "SET"},         {3, "BROADCAST"},
                                                         {4, "REMOVE"},    {5, "SUBSCRIBE"},   {6, "UNSUBSCRIBE"},
                                                         {7, "OPTIONS"}};
  return names;
}

}  // namespace

message_protocol::message_protocol() : verbs_(verb_names()) {}

// A number outside the table, such as 0 or 8, gives "invalid" rather than an exception.
std::string message_protocol::verb_to_string(std::int32_t verb) const {
  const auto found = verbs_.find(verb);
  return found != verbs_.end() ? found->second : "invalid";
}

// Zero has no name, so the JSON protocol refuses a message whose verb was left unset.
bool message_protocol::is_named(std::int32_t verb) const { return verbs_.count(verb) != 0; }

std::shared_ptr<message_protocol> make_message_protocol(const std::string& subprotocol) {
  // The match is exact; every other name, the empty one included, gets JSON, so the result is
  // never null.
  if (subprotocol == "protobuf") return std::make_shared<message_protocol_protobuf>();
  return std::make_shared<message_protocol_json>();
}

}  // namespace vexo::api
