#pragma once
// How deep JSON text nests, read in one pass without building anything and without recursion,
// so that readers whose parse, copy or output recurses once per level can refuse deep text
// before it exhausts their stack. Brackets inside strings (escapes respected) are not counted.
// Stateless: any thread may call.

#include <cstddef>
#include <string_view>

namespace ostrel {
namespace util {
namespace JSON {

// The deepest nesting of arrays and objects in text; counting stops once it passes limit, so
// the result is at most limit + 1. Malformed text is measured all the same (its reader refuses
// it later).
std::size_t NestingDepth(std::string_view text, std::size_t limit);

}  // namespace JSON
}  // namespace util
}  // namespace ostrel
