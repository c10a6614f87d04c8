/*
 * Trims blanks from both ends of a requested channel name and returns the rest only when it is
 * non-empty and consists of a-z, 0-9 and '_'.
 */
#include "vexo/updates/channel_name.h"

#include <algorithm>

namespace vexo::updates {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_name_character(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

std::optional<std::string> checked_channel_name(const std::string& name) {
  const auto first = std::find_if_not(name.begin(), name.end(), is_blank);
  // The backward search ends at first, so a name of blanks alone gives an empty range, not a
  // crossed one.
  const auto last = std::find_if_not(name.rbegin(), std::string::const_reverse_iterator(first), is_blank).base();
  std::string stripped(first, last);
  if (stripped.empty() || !std::all_of(stripped.begin(), stripped.end(), is_name_character)) return std::nullopt;
  return stripped;
}

}  // namespace vexo::updates
