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
  const google::protobuf::Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(&type);
  // The default instance holds nothing beyond its object.
  const std::size_t cost = allocated(prototype != nullptr ? prototype->SpaceUsedLong() : 0);
  costs.emplace(&type, cost);
  return cost;
}

std::size_t list_number_cost(const google::protobuf::FieldDescriptor& field) {
  switch (field.cpp_type()) {
    case google::protobuf::FieldDescriptor::CPPTYPE_BOOL:
      return 2 * 1;
    case google::protobuf::FieldDescriptor::CPPTYPE_INT32:
    case google::protobuf::FieldDescriptor::CPPTYPE_UINT32:
    case google::protobuf::FieldDescriptor::CPPTYPE_FLOAT:
    case google::protobuf::FieldDescriptor::CPPTYPE_ENUM:
      return 2 * 4;
    default:
      return 2 * 8;
  }
}

}  // namespace vexo::api
