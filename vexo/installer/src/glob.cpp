/*
 * Finds the existing paths that fit a Windows path pattern with "*", "?" and "[...]". A pattern is
 * cut into folder and last component; a folder that has wildcards itself is expanded first by
 * recursion, then the last component is looked up in each folder found. Names are matched byte by
 * byte against a compiled list of elements, while a separate translation writes the same syntax as
 * regular expression text. Paths stay Windows text throughout and are turned into native ones only
 * to reach the disk. The last function applies this to a fixed list of per-user folders.
 */
#include "vexo/installer/glob.h"

#include <unistd.h>

#include <optional>

#include <boost/filesystem/operations.hpp>

#include "winsys/known_folders.h"
#include "winsys/machine_root.h"

namespace vexo::installer::glob {

namespace fs = boost::filesystem;

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The folder part and the last component of a Windows path text.
std::pair<std::string, std::string> split(const std::string& path) {
  const std::size_t last = path.find_last_of("/\\");
  if (last == std::string::npos) return {"", path};
  // A trailing separator gives the name ".", so "a\b\" becomes "a\b" and "." and the folder itself
  // is looked up.
  const std::string name = last + 1 == path.size() ? "." : path.substr(last + 1);
  // A run of separators counts as one: for "a//b" end moves from 2 back to 1, which gives "a".
  std::size_t end = last;
  while (end > 0 && is_separator(path[end - 1])) --end;
  // A root separator stays: "/x" gives "/", "C:\x" gives "C:\".
  if (end == 0 || (end == 2 && path[1] == ':')) ++end;
  return {path.substr(0, end), name};
}

std::string join(const std::string& folder, const std::string& name) {
  // No separator is added after a colon: "C:" and "x" give "C:x", which stays relative to the
  // drive's current folder, where "C:\x" would not.
  if (folder.empty() || is_separator(folder.back()) || folder.back() == ':') return folder + name;
  return folder + "\\" + name;
}

std::string working_folder() {
  char buffer[4096];
  return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

fs::path native(const std::string& path) { return winsys::native_path(path); }

// A set of bytes from "[" to its "]": ranges, and whether it is the complement.
struct byte_set {
  bool negated = false;
  std::vector<std::pair<unsigned char, unsigned char>> ranges;

  // With "[!a-c]", "b" lies in a range and gives false, while "x" lies in none and gives true.
  bool contains(unsigned char c) const {
    for (const auto& [low, high] : ranges) {
      if (low <= c && c <= high) return !negated;
    }
    return negated;
  }
};

// The closing "]" of the set that opens at `open`, by the shell's rule; npos when none.
std::size_t set_end(const std::string& pattern, std::size_t open) {
  // A "]" right after "[" or "[!" is a member, not the end: in "[]a]" the search starts at 2 and
  // finds 3. "[]" alone has no end, and its "[" is then taken literally.
  std::size_t at = open + 1;
  if (at < pattern.size() && pattern[at] == '!') ++at;
  if (at < pattern.size() && pattern[at] == ']') ++at;
  return pattern.find(']', at);
}

byte_set read_set(const std::string& text) {
  byte_set set;
  std::size_t i = 0;
  if (!text.empty() && text[0] == '!') {
    set.negated = true;
    i = 1;
  }
  while (i < text.size()) {
    const auto low = static_cast<unsigned char>(text[i]);
    // A "-" makes a range only with a byte on both sides: "a-" holds "a" and "-", and "a-c-e"
    // holds a to c, "-" and "e".
    if (i + 2 < text.size() && text[i + 1] == '-') {
      // A range whose ends are reversed holds nothing.
      const auto high = static_cast<unsigned char>(text[i + 2]);
      if (low <= high) set.ranges.emplace_back(low, high);
      i += 3;
    } else {
      set.ranges.emplace_back(low, low);
      ++i;
    }
  }
  return set;
}

// One step of a compiled pattern; value is used only by byte, and bytes only by set.
struct element {
  enum kind_t { any_text, any_byte, set, byte } kind;
  unsigned char value = 0;
  byte_set bytes;
};

std::vector<element> compile(const std::string& pattern) {
  std::vector<element> elements;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*') {
      // Neighbouring stars mean the same as one, so "a**b" compiles to three elements.
      if (elements.empty() || elements.back().kind != element::any_text) elements.push_back({element::any_text, 0, {}});
    } else if (c == '?') {
      elements.push_back({element::any_byte, 0, {}});
    } else if (c == '[' && set_end(pattern, i) != std::string::npos) {
      const std::size_t end = set_end(pattern, i);
      elements.push_back({element::set, 0, read_set(pattern.substr(i + 1, end - i - 1))});
      i = end;
    } else {
      elements.push_back({element::byte, static_cast<unsigned char>(c), {}});
    }
  }
  return elements;
}

bool matches_one(const element& e, unsigned char c) {
  switch (e.kind) {
    case element::any_byte:
      return true;
    case element::set:
      return e.bytes.contains(c);
    case element::byte:
      return e.value == c;
    default:
      return false;
  }
}

// Whole-name match; after a mismatch, the last "*" takes one more byte (linear in each "*").
bool matches(const std::vector<element>& elements, const std::string& name) {
  std::size_t e = 0;
  std::size_t n = 0;
  std::optional<std::pair<std::size_t, std::size_t>> star;  // element after the "*", name position
  while (n < name.size()) {
    if (e < elements.size() && elements[e].kind == element::any_text) {
      star = std::make_pair(++e, n);
    } else if (e < elements.size() && matches_one(elements[e], static_cast<unsigned char>(name[n]))) {
      ++e;
      ++n;
    } else if (star) {
      // Retry from the last star. For "*ab" and "aab", the second "a" fails against "b"; the star
      // then swallows the first "a" and matching resumes at position 1, which succeeds.
      e = star->first;
      n = ++star->second;
    } else {
      return false;
    }
  }
  while (e < elements.size() && elements[e].kind == element::any_text) ++e;
  // Elements left over once the name is used up mean no match, except trailing stars, which may
  // stand for nothing.
  return e == elements.size();
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// An unclosed "[" counts too: such a name goes through the folder listing, where compile takes the
// bracket literally.
bool has_magic(const std::string& text) { return text.find_first_of("*?[") != std::string::npos; }

// Gives "a.*\.t" for "a*.t". The text carries no anchors, so a caller who wants a whole-name match
// must ask for one.
std::string translate(const std::string& pattern) {
  std::string result;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*') {
      result += ".*";
    } else if (c == '?') {
      result += '.';
    } else if (c == '[' && set_end(pattern, i) != std::string::npos) {
      const std::size_t end = set_end(pattern, i);
      std::string set;
      for (std::size_t k = i + 1; k < end; ++k) set += pattern[k] == '\\' ? "\\\\" : std::string(1, pattern[k]);
      if (!set.empty() && set[0] == '!') {
        set[0] = '^';
      } else if (!set.empty() && set[0] == '^') {
        // In a regular expression a leading "^" would negate the set, though here it is an
        // ordinary member: "[^a]" becomes "[\^a]".
        set.insert(0, "\\");
      }
      result += "[" + set + "]";
      i = end;
    } else if (is_ascii_alnum(c)) {
      result += c;
    } else {
      result += '\\';
      result += c;
    }
  }
  return result;
}

std::vector<std::string> filter(const std::vector<std::string>& names, const std::string& pattern) {
  const std::vector<element> elements = compile(pattern);
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    if (matches(elements, name)) kept.push_back(name);
  }
  return kept;
}

// For a last component without wildcards: one existence test replaces listing the folder.
std::vector<std::string> glob0(const std::string& folder, const std::string& name) {
  if (name.empty()) return fs::is_directory(native(folder)) ? std::vector<std::string>{name} : std::vector<std::string>{};
  return fs::exists(native(join(folder, name))) ? std::vector<std::string>{name} : std::vector<std::string>{};
}

std::vector<std::string> glob1(const std::string& folder, const std::string& pattern) {
  // An empty folder means the current one. If that cannot be read, the path is empty, does not
  // exist and yields no names.
  const fs::path where = folder.empty() ? fs::path(working_folder()) : native(folder);
  std::vector<std::string> names;
  if (fs::exists(where)) {
    // Names come in the order the system lists them, unsorted, and names with a leading dot are
    // included.
    for (const auto& entry : fs::directory_iterator(where)) names.push_back(entry.path().filename().string());
  }
  return filter(names, pattern);
}

std::vector<std::string> glob(const std::string& given) {
  std::string pattern = given;
  if (!pattern.empty() && is_separator(pattern[0])) {
    std::string windows;
    if (winsys::known_folder_windows_path(winsys::FOLDERID_Windows, {}, windows) == winsys::S_OK &&
        winsys::has_drive(windows)) {
      pattern = windows.substr(0, 2) + pattern;
    }
  }
  if (!has_magic(pattern)) {
    if (pattern.empty() || !fs::exists(native(pattern))) return {};
    return {pattern};
  }
  const auto [folder, name] = split(pattern);
  // Results for a bare name pattern are bare names, relative to the current folder.
  if (folder.empty()) return glob1("", name);
  // The inequality stops endless recursion: "*:\" splits into itself and ".", so expanding its
  // folder would start the same call again.
  const std::vector<std::string> folders =
      folder != pattern && has_magic(folder) ? glob(folder) : std::vector<std::string>{folder};
  std::vector<std::string> result;
  for (const std::string& each : folders) {
    for (const std::string& found : has_magic(name) ? glob1(each, name) : glob0(each, name)) {
      result.push_back(join(each, found));
    }
  }
  return result;
}

}  // namespace vexo::installer::glob

namespace vexo::installer {

std::vector<boost::filesystem::path> untracked_user_folders() {
  static const char* const patterns[] = {
      "/Users/*/AppData/Local/NIMBRA/",
      "/Users/*/AppData/Local/NIMBRA/icon_cache/",
      "/Users/*/AppData/Local/NIMBRA/integrations/",
      "/Users/*/AppData/Local/NIMBRA/integrations_config/",
      "/Users/*/AppData/Local/NIMBRA/scripts/",
  };
  std::vector<boost::filesystem::path> folders;
  for (const char* pattern : patterns) {
    for (const std::string& found : glob::glob(pattern)) folders.emplace_back(winsys::native_path(found));
  }
  return folders;
}

}  // namespace vexo::installer
