#include "vexo/pipeline/version_compare.h"

#include <array>
#include <cerrno>
#include <cstdlib>

namespace vexo::pipeline {

namespace {

// The four digit groups at the text's start, each followed by an optional dot; false when the
// text is not usable (no group, or a group after an empty one).
bool read_groups(const std::string& text, std::array<std::string, 4>& groups) {
  std::size_t at = 0;
  bool empty_seen = false;
  bool any = false;
  for (std::string& group : groups) {
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    group = text.substr(start, at - start);
    if (at < text.size() && text[at] == '.') ++at;
    if (group.empty()) {
      empty_seen = true;
      continue;
    }
    if (empty_seen) return false;
    any = true;
  }
  return any;
}

// The group as an int (an empty group counts as 0); false when it does not fit.
bool group_value(const std::string& digits, long& value) {
  if (digits.empty()) {
    value = 0;
    return true;
  }
  errno = 0;
  value = std::strtol(digits.c_str(), nullptr, 10);
  return errno != ERANGE && value <= 2147483647L;
}

}  // namespace

int compare_versions(const std::string& a, const std::string& b) {
  std::array<std::string, 4> left;
  std::array<std::string, 4> right;
  if (!read_groups(a, left) || !read_groups(b, right)) return 0;
  // Pair by pair: a group too large for an int ends the comparison only once it is reached.
  for (std::size_t i = 0; i < left.size(); ++i) {
    long left_value = 0;
    long right_value = 0;
    if (!group_value(left[i], left_value) || !group_value(right[i], right_value)) return 0;
    if (left_value < right_value) return 1;
    if (left_value > right_value) return 4;
  }
  return 2;
}

}  // namespace vexo::pipeline
