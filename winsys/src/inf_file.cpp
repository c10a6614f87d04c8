/*
 * Reads the few facts the driver store needs from an INF text: the class name, the class GUID and
 * whether a reboot is asked for. parse_inf walks the text line by line, removing comments and
 * blanks and remembering the current section, and accepts the result only with a class name and a
 * well-formed GUID. read_inf_file does the same for a file on disk.
 */
#include "winsys/inf_file.h"

#include <algorithm>
#include <cctype>

#include "machine_files.h"
#include "winsys/errors.h"
#include "winsys/machine_root.h"

namespace winsys {
namespace {

std::string_view trim(std::string_view text) {
  // Includes the carriage return, so lines ending in CRLF parse like those ending in LF.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed because tolower is undefined for negative char values.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The line up to a ';' that is not inside double quotes.
std::string_view without_comment(std::string_view line) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    // For Class = "a;b" ; note, the first semicolon is kept and the line is cut at the second.
    if (line[i] == ';' && !quoted) return line.substr(0, i);
  }
  return line;
}

std::string unquoted(std::string_view value) {
  value = trim(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::string(value);
}

bool is_guid(std::string_view text) {
  // Each x stands for one hex digit of either case; braces and dashes must match exactly, 38
  // characters in all.
  static constexpr std::string_view form = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  if (text.size() != form.size()) return false;
  for (std::size_t i = 0; i < form.size(); ++i) {
    const bool ok = form[i] == 'x' ? std::isxdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == form[i];
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::uint32_t parse_inf(std::string_view text, inf_summary& summary) {
  summary = inf_summary{};
  // A UTF-8 byte order mark would otherwise stick to the first line and hide its section header.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string_view section;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trim(without_comment(text.substr(0, end)));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      // A header without its closing bracket takes the rest of the line as the name.
      section = trim(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1));
      continue;
    }
    const std::size_t equals = line.find('=');
    const std::string_view key = trim(line.substr(0, equals));
    if (equals == std::string_view::npos) {
      // Counts in whatever section it stands, but only as a bare word: Reboot = 1 has an equals
      // sign and is not taken.
      if (same_name(key, "Reboot") || same_name(key, "Restart")) summary.reboot = true;
      continue;
    }
    if (!same_name(section, "Version")) continue;
    // A repeated key replaces the earlier value, even with an empty one.
    if (same_name(key, "Class")) summary.class_name = unquoted(line.substr(equals + 1));
    if (same_name(key, "ClassGuid")) summary.class_guid = unquoted(line.substr(equals + 1));
  }
  // On failure summary still holds what was found, so callers must check the code first.
  return !summary.class_name.empty() && is_guid(summary.class_guid) ? ERROR_SUCCESS
                                                                    : static_cast<std::uint32_t>(ERROR_INVALID_DATA);
}

std::uint32_t read_inf_file(const std::string& path, inf_summary& summary) {
  std::string text;
  if (!read_file(native_path(path), text)) return last_error();
  return parse_inf(text, summary);
}

}  // namespace winsys
