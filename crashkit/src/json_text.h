#pragma once
// Reading JSON text that comes from outside (files, shared memory): malformed text and nesting
// beyond a bound are refused without exceptions, so no input can exhaust the stack of whatever
// later walks the document. Any thread may call.

#include <cstddef>
#include <optional>
#include <string_view>

#include "crashkit/value.h"

namespace crashkit {

inline constexpr std::size_t max_json_depth = 64;

// The document, or nullopt for malformed text or arrays and objects nested deeper than max_depth.
std::optional<value> parse_json(std::string_view text, std::size_t max_depth = max_json_depth);

}  // namespace crashkit
