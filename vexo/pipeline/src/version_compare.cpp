#include "vexo/pipeline/version_compare.h"

#include <array>
#include <cerrno>
#include <cstdlib>

namespace vexo::pipeline {

namespace {

// The four digit groups at the text's start, each followed by an optional dot; false when the
// text is not usable.
bool read_groups(const std::string& text, std::array<int, 4>& groups) {
  std::size_t at = 0;
  bool empty_seen = false;
  bool any = false;
  for (int& group : groups) {
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    const std::string digits = text.substr(start, at - start);
    if (at < text.size() && text[at] == '.') ++at;
    if (digits.empty()) {
      empty_seen = true;
      group = 0;
      continue;
    }
    if (empty_seen) return false;
    any = true;
    errno = 0;
    const long value = std::strtol(digits.c_str(), nullptr, 10);
    if (errno == ERANGE || value > 2147483647L) return false;
    group = static_cast<int>(value);
  }
  return any;
}

}  // namespace

int compare_versions(const std::string& a, const std::string& b) {
  std::array<int, 4> left{};
  std::array<int, 4> right{};
  if (!read_groups(a, left) || !read_groups(b, right)) return 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (left[i] < right[i]) return 1;
    if (left[i] > right[i]) return 4;
  }
  return 2;
}

}  // namespace vexo::pipeline
