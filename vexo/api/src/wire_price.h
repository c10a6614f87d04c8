#pragma once
// What reading the binary form of a message would cost, found by one read-only pass over its
// bytes before any object is built: the objects it would make (payload_cost.h), how deep its
// messages nest, and whether the strings of its known fields are UTF-8. The pass stops at the
// first bound it passes, so it costs at most one walk of the bytes, whatever their shape. Where
// the bytes are not a binary form it stops too, and tells what it found up to there: the
// library refuses them when it reads them. Stateless: any thread.

#include <cstddef>
#include <string_view>

namespace google::protobuf {
class Descriptor;
}  // namespace google::protobuf

namespace vexo::api {

// The protocol library's bound on nested messages and groups in one binary form.
constexpr int library_nesting = 100;

struct wire_price {
  // Within the budget of the bytes' size (payload_budget).
  bool within_budget = true;
  // Messages nested within the levels asked for, and within the library's own bound of 100
  // nested messages or groups.
  bool within_levels = true;
  // Every string of a known string field, at any depth, is valid UTF-8.
  bool valid_utf8 = true;
  // What the objects would cost, as far as the pass went.
  std::size_t cost = 0;

  bool affordable() const { return within_budget && within_levels; }
};

// Prices wire as a message of type. levels is how many levels of messages may nest below it
// (an entry of a map does not count; its value does).
wire_price price_wire(const google::protobuf::Descriptor& type, std::string_view wire, int levels);

}  // namespace vexo::api
