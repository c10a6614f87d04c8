#pragma once
// The payload type the current router declares for a route: a new empty message, or null (also
// without a router). Any thread.

#include <memory>
#include <string>

#include "vexo/protocol/message.pb.h"
#include "vexo/router/router.h"

namespace vexo::api {

inline std::unique_ptr<google::protobuf::Message> route_payload_prototype(const protocol::Message& message) {
  router::router* current = router::router::current();
  if (current == nullptr) return nullptr;
  return current->payload_prototype(message.verb(), message.path());
}

}  // namespace vexo::api
