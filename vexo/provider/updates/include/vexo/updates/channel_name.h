#pragma once
// The check of an update channel's name before it is stored: white space (space, tab, line
// feed, vertical tab, form feed, carriage return) is stripped from both ends, and what is left
// must be one or more of a-z, 0-9 and '_'. Stateless: any thread.

#include <optional>
#include <string>

namespace vexo::updates {

// The stripped name, or nothing when it is empty or holds another character.
std::optional<std::string> checked_channel_name(const std::string& name);

}  // namespace vexo::updates
