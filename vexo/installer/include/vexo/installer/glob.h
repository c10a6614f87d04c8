#pragma once
// Wildcard path patterns expanded against the file system, by the classic shell rules: "*" any
// text, "?" one byte, "[...]" a set ("[!...]" its complement, ranges "a-z", a first "]" belongs
// to the set, a "[" without its "]" is itself). Patterns and results are Windows path texts
// (UTF-8, "/" and "\" both separate); a pattern that begins with a separator starts at the drive
// of the Windows folder. Matching is case-sensitive and by a hand-written matcher, so names and
// patterns of any length are safe. Errors of the file system other than a missing entry
// (a listing of a file, access denied) are raised as boost::filesystem::filesystem_error.
// Stateless: any thread.

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace vexo::installer::glob {

// The existing paths that match, in the order found.
std::vector<std::string> glob(const std::string& pattern);
// The name alone when it exists in the folder (an empty name: when the folder is a folder).
std::vector<std::string> glob0(const std::string& folder, const std::string& name);
// The names in the folder (the working folder when empty) that match the pattern.
std::vector<std::string> glob1(const std::string& folder, const std::string& pattern);
// The names that match the whole pattern, in their order.
std::vector<std::string> filter(const std::vector<std::string>& names, const std::string& pattern);
// The pattern as the text of an equivalent ECMAScript regular expression (without anchors).
std::string translate(const std::string& pattern);
bool has_magic(const std::string& text);

}  // namespace vexo::installer::glob

namespace vexo::installer {

// The product's per-user data folders ("NIMBRA" in each profile's local application data, and
// its "icon_cache", "integrations", "integrations_config" and "scripts") that exist.
std::vector<boost::filesystem::path> untracked_user_folders();

}  // namespace vexo::installer
