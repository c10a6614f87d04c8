#pragma once
// Whether two writers' JSON documents hold the same values: integers, strings, booleans and null
// exactly, members by name in any order; a number written with a fraction or an exponent by
// either compares as a float, since a float field prints as its shortest text, which the protocol
// library's writer may carry to more digits (0.1 against 0.100000001, 16777216.0 against
// 16777216). Recurses once per level.

#include <nlohmann/json.hpp>

namespace vexo::api {

inline bool same_document(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) {
      return static_cast<float>(a.get<double>()) == static_cast<float>(b.get<double>());
    }
    return a == b;
  }
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto member = a.begin(); member != a.end(); ++member) {
      const auto other = b.find(member.key());
      if (other == b.end() || !same_document(member.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_document(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace vexo::api
