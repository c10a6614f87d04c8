#pragma once
// Dotted version texts ("10.0.19041.1") compared group by group, up to four groups of digits.
// Stateless: any thread.

#include <string>

namespace vexo::pipeline {

// 1 when a is older than b, 4 when newer, 2 when equal; 0 when either text is no usable version
// (empty, not starting with a digit group, a group after an empty one) or when the comparison,
// going pair by pair, reaches a group beyond int before a pair has decided.
int compare_versions(const std::string& a, const std::string& b);

}  // namespace vexo::pipeline
