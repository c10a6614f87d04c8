#include "vexo/sentry/scrub.h"

// GCC 12 with the address sanitizer warns of an uninitialised std::function inside <regex>'s own
// state machine, a known false positive of the library's code, not of this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <regex>

namespace vexo::crash_reporting {
namespace {

constexpr auto grammar = std::regex::ECMAScript;

struct rule {
  std::regex pattern;
  const char* replacement;
};

// In order; the drive-path rule (hashed, one match at a time) runs between the markup and the
// home-folder rules.
const rule (&rules_before_paths())[3] {
  static const rule rules[] = {
      {std::regex("((?:password)|(?:token)|(?:username)).*", grammar | std::regex::icase),
       "[line clipped after '$1']"},
      {std::regex(R"((\w+ \w+ \w+ \d+ \d+ \d+:\d+:\d+\.\d+ \d+\.\d+ \d+\.\d+ )(\S+))", grammar),
       "$1[machine-name]"},
      {std::regex("<[^>]*>", grammar), "<html_tag_removed>"},
  };
  return rules;
}

const rule (&rules_after_paths())[3] {
  static const rule rules[] = {
      {std::regex(R"(\/Users\/[^\/]+\/?)", grammar), "/Users/<name>/"},
      {std::regex(R"(\/home\/[^\/]+\/?)", grammar), "/home/<name>/"},
      {std::regex(R"(\b[A-z0-9._%+-]+@[A-z0-9.-]+\.[A-z]{2,}\b)", grammar), scrubbed_email},
  };
  return rules;
}

const std::regex& drive_path() {
  static const std::regex pattern(R"([a-zA-Z]:\\+[\\\w .()-]+[\w])", grammar);
  return pattern;
}

// A character that may follow a drive's backslashes in a path.
bool is_path_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '\\' || c == ' ' ||
         c == '.' || c == '(' || c == ')' || c == '-';
}

// The text cut to the bound, at a character boundary of UTF-8.
std::string bounded(const std::string& text) {
  if (text.size() <= max_scrub_bytes) return text;
  std::size_t end = max_scrub_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + scrub_cut_marker;
}

}  // namespace

std::string fnv1a_hex(const std::string& bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%" PRIx64, hash);
  return text;
}

std::string scrub_pii(const std::string& input) {
  std::string text = bounded(input);
  for (const rule& each : rules_before_paths()) {
    text = std::regex_replace(text, each.pattern, each.replacement);
  }
  // Each pass replaces the first match in the whole new text; a token never matches again, so
  // this ends. No match starts before the last one, except one that runs into its token: the
  // next search starts where such a match could begin, which keeps texts of many paths linear.
  std::size_t from = 0;
  std::smatch match;
  while (std::regex_search(text.cbegin() + static_cast<std::ptrdiff_t>(from), text.cend(), match,
                           drive_path())) {
    const std::size_t at = from + static_cast<std::size_t>(match.position(0));
    text = text.substr(0, at) + "path#" + fnv1a_hex(match.str()) +
           text.substr(at + static_cast<std::size_t>(match.length(0)));
    from = at;
    while (from > 0 && is_path_character(text[from - 1])) --from;
    from = from >= 2 ? from - 2 : 0;
  }
  for (const rule& each : rules_after_paths()) {
    text = std::regex_replace(text, each.pattern, each.replacement);
  }
  return text;
}

std::pair<std::string, std::string> release_and_dist(const std::string& version) {
  static const std::regex pattern(R"((\d+\.\d+)\.(\d+))", grammar);
  // Version texts are short; the cut only keeps the expression away from odd input.
  const std::string text = version.substr(0, 256);
  std::smatch match;
  if (!std::regex_search(text, match, pattern)) return {};
  return {match.str(1), match.str(2)};
}

}  // namespace vexo::crash_reporting
