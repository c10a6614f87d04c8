/*
 * Parses JSON in two steps: nesting is measured on the raw text first, and only an acceptable
 * depth reaches the parser.
 */
#include "json_text.h"

#include "ostrel/util/JSONNesting.h"

namespace crashkit {

std::optional<value> parse_json(std::string_view text, std::size_t max_depth) {
  if (ostrel::util::JSON::NestingDepth(text, max_depth) > max_depth) return std::nullopt;
  value document = value::parse(text.begin(), text.end(), nullptr, false);
  if (document.is_discarded()) return std::nullopt;
  return document;
}

}  // namespace crashkit
