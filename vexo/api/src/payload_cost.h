#pragma once
// What the objects read from a payload cost in resident memory, priced before they are built, and
// the most a payload of a given size may cost. The figures follow the protocol library's generated
// classes, nlohmann's documents and the C++ library's strings, each block as the allocator hands
// it out (its own word added, in steps of 16 bytes); they price upward. A payload's form on the
// wire or as JSON is far smaller than its objects only when it is a crowd of tiny items (a million
// empty entries are 2 bytes each on the wire and a hundred as objects): such a payload passes the
// budget, and is refused, before anything is built. Stateless: any thread.

#include <cstddef>

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
}  // namespace google::protobuf

namespace vexo::api {

// The most reading a payload of size bytes (its binary form, or its JSON text) may cost: a small
// multiple of its size, and a floor that lets small payloads of any shape through.
std::size_t payload_budget(std::size_t size);

// A block of n bytes as the allocator hands it out.
constexpr std::size_t allocated(std::size_t n) {
  const std::size_t block = (n + sizeof(std::size_t) + 15) / 16 * 16;
  return block < 32 ? 32 : block;
}

// The buffer of a string of length bytes: none while it fits the room a string keeps inside it.
constexpr std::size_t string_buffer_cost(std::size_t length) { return length > 15 ? allocated(length + 1) : 0; }

// A string of length bytes held on its own (a field's text, a document's string): its object
// and its buffer.
constexpr std::size_t string_cost(std::size_t length) { return allocated(32) + string_buffer_cost(length); }

// A message of the type as the reader makes it: its object, with the space its generated class
// holds for every field.
std::size_t message_cost(const google::protobuf::Descriptor& type);

// A list's array doubles as it grows, and the arrays it outgrew may stay with the process while it
// grows: its items' room in all of them together is up to four times what they need.
constexpr std::size_t list_room(std::size_t item) { return 4 * item; }

// What a list's item costs beside the item: its pointer's room in the list's arrays.
constexpr std::size_t list_slot = list_room(sizeof(void*));

// A value of a list of numbers (the field's type): its room in the list's arrays.
std::size_t list_number_cost(const google::protobuf::FieldDescriptor& field);

}  // namespace vexo::api
