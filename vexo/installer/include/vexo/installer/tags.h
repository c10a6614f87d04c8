#pragma once
// Tags: words in braces ("{backend_root}", "{depot}", "{plugin_path}") that name places in an
// installer section's destinations, command lines and driver sources. A depot's tag map holds
// the configuration placeholders, the caller's custom tags (never replacing a placeholder) and
// what the section's detection rules find on the machine. Texts are scanned by hand (no
// regular expression), so any length of input is safe. Stateless: any thread.

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <google/protobuf/repeated_field.h>

#include "vexo/installer/installer.h"

namespace vexo::installer {

using detection_rules = google::protobuf::RepeatedPtrField<protocol::installer::Installer_Detection>;

// Every tag of the text in order: a '{', then no brace, then a '}'.
std::vector<std::string> tags_in(const std::string& text);

// The configuration placeholders, the custom tags whose keys are not yet present, then the
// detection rules applied.
tag_map build_tag_map(const tag_map& custom_tags, const detection_rules& rules);

// Each rule, in order, sets, rewrites or removes the key "{tag}" in the map. Errors of the
// lookups (registry, Steam's files, the file system) reach the caller.
void apply_detection_rules(const detection_rules& rules, tag_map& tags);

// A destination is installable when every tag it holds has a non-empty value in the map.
bool is_installable(const std::string& destination, const tag_map& tags);

// The text with the placeholders, "{depot}" (the depot folder) and the tags replaced (tags
// replace both), as a path of this machine; unknown tags stay as written.
boost::filesystem::path expand_tags(const std::string& text, const std::string& depot_folder, const tag_map& tags);

// The command line or driver package with its executable and arguments, or its drivers'
// sources, expanded for the depot folder.
protocol::installer::CommandLine resolve_command_line(const protocol::installer::CommandLine& command,
                                                      const std::string& depot_folder);
protocol::installer::DriverPackage resolve_driver_package(const protocol::installer::DriverPackage& package,
                                                          const std::string& depot_folder);

// The executable in double quotes, then each argument after one space, as written.
std::string command_line_to_string(const protocol::installer::CommandLine& command);

// Every occurrence of the token replaced, left to right; inserted text is not searched again.
std::string replace_brand(const std::string& text, const std::string& token, const std::string& replacement);

}  // namespace vexo::installer
