#pragma once
// Messages of every type of the API's schema, filled with every kind of value, for tests that
// hold the API's JSON writer and reader against the protocol library's own.

#include <vector>

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace vexo::api::test {

// Every message type of the schema files (map entries left out), nested ones included.
std::vector<const google::protobuf::Descriptor*> schema_types();

// Fills every field with a value chosen by seed (each kind takes its turn at the edge cases:
// negative and 64-bit numbers, floats and non-finite ones, bytes, unknown enum numbers, maps,
// oneofs, nested messages, Any); nested messages two levels deep below depth, then left unset.
void fill(google::protobuf::Message& message, int seed, int depth);

}  // namespace vexo::api::test
