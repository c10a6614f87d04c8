/*
 * Turns nested text of quoted keys, quoted values and braced blocks into a tree of nodes. parse
 * keeps a list of text ranges still to be read; read_level splits one range into attributes and
 * the ranges of its blocks, which become child nodes and new entries on the list. Keys are stored
 * in lower case and lowered again on lookup, so case does not matter. load_file feeds a whole file
 * through the same path.
 */
#include "vexo/installer/vdf.h"

#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "vexo/util/binary_input_stream.h"

namespace vexo::installer::vdf {

namespace {

// Changes only A to Z, whatever the locale, so bytes of other characters pass through untouched.
std::string lower(std::string key) {
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// One level of the text: its quoted pairs, and its blocks by key with the range of their text
// (the last block of a key replaces the earlier ones).
struct level {
  std::map<std::string, std::string> attributes;
  // Offsets into the whole text, from just after the opening brace up to but not including the
  // closing one.
  std::map<std::string, std::pair<std::size_t, std::size_t>> blocks;
};

// Reads one level; nothing when an opening brace comes without a key. Blocks are found by
// counting braces alone (quotes inside them do not count), their text is read as a level of
// its own later.
std::optional<level> read_level(const std::string& text, std::size_t begin, std::size_t end) {
  enum class state { between, quoted, block };
  level result;
  state current = state::between;
  bool skip_line = false;
  std::string pending_key;
  std::string token;
  std::size_t depth = 0;
  std::size_t block_begin = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const char c = text[i];
    switch (current) {
      case state::between:
        if (skip_line) {
          if (c == '\r' || c == '\n') skip_line = false;
        } else if (c == '"') {
          current = state::quoted;
          token.clear();
        } else if (c == '{') {
          if (pending_key.empty()) return std::nullopt;
          current = state::block;
          depth = 0;
          block_begin = i + 1;
        } else if (c == '\\') {
          skip_line = true;
        }
        break;
      case state::quoted:
        if (c != '"') {
          token += c;
        } else {
          // Quoted texts alternate between key and value, and a key may be followed by a block
          // instead. In "a" "1" "b" { "c" "2" }, a gets the value 1, b becomes a block, and c is
          // left for the reading of that block.
          if (pending_key.empty()) {
            pending_key = token;
          } else {
            result.attributes[lower(pending_key)] = token;
            pending_key.clear();
          }
          current = state::between;
        }
        break;
      case state::block:
        if (c == '{') {
          ++depth;
        } else if (c == '}') {
          // Depth counts only the braces inside the block, so a closing brace at depth 0 is the
          // block's own.
          if (depth > 0) {
            --depth;
          } else {
            result.blocks[lower(pending_key)] = {block_begin, i};
            pending_key.clear();
            current = state::between;
          }
        }
        break;
    }
  }
  // A quoted text or block still open at the end is dropped without an error; what was complete
  // before it is kept.
  return result;
}

}  // namespace

bool node::has(const std::string& key) const {
  const std::string lowered = lower(key);
  return attributes.count(lowered) != 0 || children.count(lowered) != 0;
}

// An unknown key gives an empty node, so lookups can be chained without checking each step.
node node::child(const std::string& key) const {
  const auto found = children.find(lower(key));
  return found == children.end() ? node() : found->second;
}

std::string node::value(const std::string& key) const {
  const auto found = attributes.find(lower(key));
  return found == attributes.end() ? std::string() : found->second;
}

void parse(node& target, const std::string& text) {
  struct job {
    node* target;
    std::size_t begin;
    std::size_t end;
    std::size_t depth;
  };
  std::vector<job> jobs{{&target, 0, text.size(), 0}};
  while (!jobs.empty()) {
    const job current = jobs.back();
    jobs.pop_back();
    if (current.begin == current.end) continue;
    std::optional<level> read = read_level(text, current.begin, current.end);
    // A level that cannot be read leaves its node as it was, while the other ranges are still
    // read.
    if (!read) continue;
    current.target->attributes = std::move(read->attributes);
    current.target->children.clear();
    for (const auto& [key, range] : read->blocks) {
      node& child = current.target->children[key];
      // Blocks below the depth limit still get a node, but it stays empty because their text is
      // not read.
      if (current.depth < node::max_depth) jobs.push_back({&child, range.first, range.second, current.depth + 1});
    }
  }
}

void load_file(node& target, const boost::filesystem::path& path) {
  util::binary_input_stream stream(path);
  try {
    stream.open();
  } catch (const std::exception&) {
    throw std::runtime_error("Failed to open file!");
  }
  std::string text;
  std::string chunk;
  while (stream.read_chunk(chunk)) text += chunk;
  // Parsing starts only after the whole file is read, so a file that fails to open leaves target
  // unchanged.
  parse(target, text);
}

}  // namespace vexo::installer::vdf
