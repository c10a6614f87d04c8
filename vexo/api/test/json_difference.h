#pragma once
// Where two JSON documents differ, compared more strictly than their operator== does: the type
// of every node (1 unsigned, 1 signed and 1.0 differ), a double's bits (-0.0 differs from 0.0),
// strings byte for byte, and every object's members, names and order. Recurses once per level.

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

namespace vexo::api {

// The path to the first difference with what differs there; empty when the documents are the same.
inline std::string json_difference(const nlohmann::json& a, const nlohmann::json& b, const std::string& path = "") {
  const std::string at = path.empty() ? "/" : path;
  if (a.type() != b.type()) return at + ": " + a.type_name() + " against " + b.type_name();
  switch (a.type()) {
    case nlohmann::json::value_t::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      std::uint64_t x_bits = 0;
      std::uint64_t y_bits = 0;
      std::memcpy(&x_bits, &x, sizeof x);
      std::memcpy(&y_bits, &y, sizeof y);
      return x_bits == y_bits ? "" : at + ": " + a.dump() + " against " + b.dump();
    }
    case nlohmann::json::value_t::array:
      if (a.size() != b.size())
        return at + ": " + std::to_string(a.size()) + " against " + std::to_string(b.size()) + " items";
      for (std::size_t i = 0; i < a.size(); ++i) {
        std::string difference = json_difference(a[i], b[i], path + "/" + std::to_string(i));
        if (!difference.empty()) return difference;
      }
      return "";
    case nlohmann::json::value_t::object: {
      if (a.size() != b.size())
        return at + ": " + std::to_string(a.size()) + " against " + std::to_string(b.size()) + " members";
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x.key() != y.key())
          return at + ": member " + nlohmann::json(x.key()).dump() + " against " + nlohmann::json(y.key()).dump();
        std::string difference = json_difference(x.value(), y.value(), path + "/" + x.key());
        if (!difference.empty()) return difference;
      }
      return "";
    }
    default:
      // Strings, booleans, null and integers of one type: the library's own comparison is exact.
      return a == b ? ""
                    : at + ": " + a.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + " against " +
                          b.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace vexo::api
