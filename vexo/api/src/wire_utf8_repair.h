#pragma once
// The binary form of a message with every string of a known string field, at any depth, made
// valid UTF-8 (each ill-formed part replaced by U+FFFD, as json_string.h prints it), written into
// one buffer: one pass measures what each nested message becomes, a second writes, so no level
// is copied for the level above it. Everything else is copied as it stands. Walks as deep as the
// bytes nest: price them first (wire_price.h). Stateless: any thread.

#include <string>
#include <string_view>

namespace google::protobuf {
class Descriptor;
}  // namespace google::protobuf

namespace vexo::api {

// False when wire is not a binary form the walk can follow (repaired is then unspecified).
bool repair_wire_utf8(const google::protobuf::Descriptor& type, std::string_view wire, std::string& repaired);

}  // namespace vexo::api
