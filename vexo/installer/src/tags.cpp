/*
 * Finds brace tags such as {name} in texts and replaces them with real folders. is_installable
 * looks up a destination's tags in a map such as build_tag_map makes, while expand_tags starts
 * from the same built-in placeholders, adds the depot folder and then the caller's tags. The
 * command line and driver package functions pass each path or argument through expand_tags with no
 * tags of their own.
 */
#include "vexo/installer/tags.h"

#include "vexo/configuration/paths.h"
#include "winsys/machine_root.h"

namespace vexo::installer {

// A second opening brace restarts the tag, so "{a{b}" yields only "{b}". A closing brace without
// an opening one is ignored, and repeated tags are listed again.
std::vector<std::string> tags_in(const std::string& text) {
  std::vector<std::string> found;
  std::size_t open = std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      open = i;
    } else if (text[i] == '}' && open != std::string::npos) {
      found.push_back(text.substr(open, i - open + 1));
      open = std::string::npos;
    }
  }
  return found;
}

tag_map build_tag_map(const tag_map& custom_tags, const detection_rules& rules) {
  tag_map tags = configuration::paths::placeholders();
  // insert keeps a key that is already there, so a custom tag cannot replace a built-in
  // placeholder here.
  for (const auto& entry : custom_tags) tags.insert(entry);
  apply_detection_rules(rules, tags);
  return tags;
}

bool is_installable(const std::string& destination, const tag_map& tags) {
  for (const std::string& tag : tags_in(destination)) {
    const auto found = tags.find(tag);
    // A tag that is known but has an empty value blocks the installation just as an unknown one
    // does.
    if (found == tags.end() || found->second.empty()) return false;
  }
  return true;
}

boost::filesystem::path expand_tags(const std::string& text, const std::string& depot_folder, const tag_map& tags) {
  tag_map table = configuration::paths::placeholders();
  table["{depot}"] = depot_folder;
  // Assignment, unlike insert, lets the caller's tags win over the built-in ones and over {depot}.
  for (const auto& entry : tags) table[entry.first] = entry.second;
  return winsys::native_path(configuration::paths::expand_placeholders(text, table));
}

protocol::installer::CommandLine resolve_command_line(const protocol::installer::CommandLine& command,
                                                      const std::string& depot_folder) {
  protocol::installer::CommandLine resolved;
  resolved.set_executable(expand_tags(command.executable(), depot_folder, {}).string());
  for (const std::string& argument : command.arguments()) {
    resolved.add_arguments(expand_tags(argument, depot_folder, {}).string());
  }
  return resolved;
}

protocol::installer::DriverPackage resolve_driver_package(const protocol::installer::DriverPackage& package,
                                                          const std::string& depot_folder) {
  protocol::installer::DriverPackage resolved = package;
  for (auto& driver : *resolved.mutable_drivers()) {
    driver.set_source(expand_tags(driver.source(), depot_folder, {}).string());
  }
  return resolved;
}

std::string command_line_to_string(const protocol::installer::CommandLine& command) {
  std::string text = "\"" + command.executable() + "\"";
  for (const std::string& argument : command.arguments()) text += " " + argument;
  return text;
}

std::string replace_brand(const std::string& text, const std::string& token, const std::string& replacement) {
  return configuration::paths::replace_all(text, token, replacement);
}

}  // namespace vexo::installer
