#include "payload_cost.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <unordered_map>

namespace vexo::api {

namespace {

// Every payload may cost this much, whatever its size.
constexpr std::size_t budget_floor = std::size_t{1} << 20;
// And this many times its size besides.
constexpr std::size_t budget_ratio = 8;

}  // namespace

std::size_t payload_budget(std::size_t size) { return budget_floor + budget_ratio * size; }

std::size_t message_cost(const google::protobuf::Descriptor& type) {
  // A few hundred types at most; asked once for every message priced.
  thread_local std::unordered_map<const google::protobuf::Descriptor*, std::size_t> costs;
  const auto known = costs.find(&type);
  if (known != costs.end()) return known->second;
  // A map's entry holds its key and a pointer to or the value of its value, besides its
  // metadata; asking its default instance would follow its unset value.
  constexpr std::size_t map_entry_size = 8 * sizeof(void*);
  const google::protobuf::Message* prototype =
      type.map_key() != nullptr ? nullptr : google::protobuf::MessageFactory::generated_factory()->GetPrototype(&type);
  // The default instance holds nothing beyond its object.
  const std::size_t cost = allocated(prototype != nullptr ? prototype->SpaceUsedLong() : map_entry_size);
  costs.emplace(&type, cost);
  return cost;
}

std::size_t list_number_cost(const google::protobuf::FieldDescriptor& field) {
  switch (field.cpp_type()) {
    case google::protobuf::FieldDescriptor::CPPTYPE_BOOL:
      return list_room(1);
    case google::protobuf::FieldDescriptor::CPPTYPE_INT32:
    case google::protobuf::FieldDescriptor::CPPTYPE_UINT32:
    case google::protobuf::FieldDescriptor::CPPTYPE_FLOAT:
    case google::protobuf::FieldDescriptor::CPPTYPE_ENUM:
      return list_room(4);
    default:
      return list_room(8);
  }
}

}  // namespace vexo::api
