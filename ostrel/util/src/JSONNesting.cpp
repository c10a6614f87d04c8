/*
 * Measures how deep brackets nest in JSON text, in one pass without recursion, ignoring brackets
 * inside strings.
 */
#include "ostrel/util/JSONNesting.h"

namespace ostrel {
namespace util {
namespace JSON {

std::size_t NestingDepth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      // The first level past the limit settles the answer: with limit 2, "[[[[" returns 3, not 4.
      if (deepest > limit) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace JSON
}  // namespace util
}  // namespace ostrel
