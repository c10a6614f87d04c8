#pragma once
// Checks a request payload before anything reaches a device or the registry: every float or
// double it carries is finite and every enum holds a number its type names. Pure: any thread.

#include <string>

namespace google::protobuf {
class Message;
}

namespace vexo::driver_registry {

// Empty when the message passes; otherwise "Invalid value of <full field name>" for the first
// field at fault.
std::string check_payload(const google::protobuf::Message& message);

}  // namespace vexo::driver_registry
