#pragma once
// Valve's KeyValues text as Steam writes it ("libraryfolders.vdf", "appmanifest_<id>.acf"): a
// node holds the quoted pairs of its level and the braced blocks below it, keyed by lower-cased
// keys. The reader never raises for malformed text: an opening brace without a key empties the
// level being read, unfinished parts at the end are dropped, blocks nested deeper than
// max_depth are read as empty. It works without recursion, so no input can exhaust the stack.
// A node is a plain value; parse and load_file need no shared state: any thread.

#include <cstddef>
#include <map>
#include <string>

#include <boost/filesystem/path.hpp>

namespace vexo::installer::vdf {

class node {
 public:
  static constexpr std::size_t max_depth = 64;

  // Keys are compared without regard to the case of ASCII letters.
  bool has(const std::string& key) const;
  node child(const std::string& key) const;
  std::string value(const std::string& key) const;

  std::map<std::string, std::string> attributes;
  std::map<std::string, node> children;
};

// Parses the text into the node, whose content it replaces; an empty text, or one whose top
// level holds an opening brace without a key, leaves the node as it was.
void parse(node& target, const std::string& text);

// Reads the file's bytes and parses them. Throws std::runtime_error "Failed to open file!" when
// the file cannot be opened.
void load_file(node& target, const boost::filesystem::path& path);

}  // namespace vexo::installer::vdf
